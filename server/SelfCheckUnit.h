#pragma once
// What an installation needs before it can make a card, checked one piece at
// a time: the home folder, Option.ini and the values that apply, PinCode and
// Sector, the driver library, the serial port and the encoder on it, the
// record store, the log folder, the listener's TCP port, the FIAS front end, and the
// room-key front end (its settings, certificate and key, token file, room map and
// encoders) when it is on. Each check gives
// one line: what it looked at and, when it fails, the problem and its fix.
// `lockgate --check` prints every line; the headless start-up prints the
// failing ones on standard error and goes on serving.
#include <iosfwd>
#include <string>
#include <vector>

struct TCheckLine {
    bool Ok = true;
    std::string Text;
    // Passes, but names something that makes wrong cards elsewhere: printed
    // as WARN, and not counted as a failure.
    bool Warning = false;
};

struct TCheckScope {
    // Exchange one device query with the encoder (no card is read or written).
    bool AskEncoder = true;
    // Open the record store and look for its schema.
    bool RecordStore = true;
    // Try to bind the listener's port, and the FIAS front end's port or
    // interface (a connection to it is made and closed).
    bool TcpPort = true;
    // The room-key front end: its settings, certificate and key, token file,
    // room map and encoders (the front end says itself why it does not start).
    bool RoomKeyFrontEnd = true;
};

// Every check for the installation in home, in the order above. When the home
// folder does not exist, that one line is all.
std::vector<TCheckLine> CheckInstallation(const std::string& home, const TCheckScope& scope = {});

// The line of the record store check, from the store's description and the
// reason it does not answer (empty when it does); Ok when reason is empty.
TCheckLine RecordStoreCheckLine(const std::string& home, const std::string& description,
                                const std::string& reason);

// lockgate --check: every line on out as "OK   ...", "WARN ..." or "FAIL ..."; answers the
// exit status, 0 only when every check passed.
int SelfCheckCommand(const std::string& home, std::ostream& out);
