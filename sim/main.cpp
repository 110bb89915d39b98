// encodersim: a card encoder on a pseudo-terminal, for installers and tests.
#include "CardView.h"
#include "FaultOptions.h"
#include "Hex.h"
#include "Simulator.h"
#include "lockgate_version.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/signalfd.h>
#include <unistd.h>
#include <vector>

using namespace encodersim;

namespace {

using Args = std::vector<std::string>;

// A mistake in the command line: reported with a hint at --help, exit status 2.
struct UsageError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

void PrintUsage(std::FILE* out)
{
    std::fprintf(
        out,
        "Usage: encodersim make-card FILE --info CODE [--sector N] [--serial HEX8] [--key HEX12] [--kind K]\n"
        "   or: encodersim make-card FILE --blank-transport [--serial HEX8]\n"
        "   or: encodersim show FILE [--sector N]\n"
        "   or: encodersim serve --link PATH [--card FILE] [fault options]\n"
        "   or: encodersim --version | --help\n"
        "\n"
        "make-card writes a 1024-byte card dump prepared for the information code CODE\n"
        "(22 hex digits): the agent block in block 2 of the guest sector N (default 1),\n"
        "that sector's key A set to the sector key (default: the driver's, or\n"
        "VEXACARD_SECTOR_KEY), every other sector with the transport key. --kind writes\n"
        "card kind K into the guest sector; --blank-transport writes a factory card.\n"
        "\n"
        "serve publishes the encoder at PATH and answers it until SIGINT or SIGTERM.\n"
        "Commands on standard input, one a line, each answered with one line:\n"
        "  place FILE | remove | status | faults [fault options] | quit\n"
        "fault options:\n%s",
        FaultOptionsUsage());
}

// The next word is the value whatever it looks like: after "--info --sector", the information code
// is "--sector". The caller has to step its own index past the value.
const std::string& ValueOf(const Args& args, std::size_t i)
{
    if (i + 1 >= args.size())
        throw UsageError(args[i] + " needs a value");
    return args[i + 1];
}

int IntOption(const Args& args, std::size_t i, int min, int max)
{
    const std::string& text = ValueOf(args, i);
    // Length and digits are tested before stoi runs, so it can neither throw nor overflow. With a
    // range of 1 to 15, "015" passes as 15, "-1" fails on the minus sign and "16" fails on the
    // maximum.
    if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(text) < min || std::stoi(text) > max)
        throw UsageError(args[i] + " takes a number from " + std::to_string(min) + " to " +
                         std::to_string(max) + ", not \"" + text + "\"");
    return std::stoi(text);
}

std::vector<uint8_t> HexOption(const Args& args, std::size_t i, std::size_t bytes)
{
    auto value = ParseHexExact(ValueOf(args, i), bytes);
    if (!value)
        throw UsageError(args[i] + " takes exactly " + std::to_string(2 * bytes) + " hex digits, not \"" +
                         args[i + 1] + "\"");
    return *value;
}

int MakeCard(const Args& args)
{
    // rfind with position 0 tests for a prefix, so an option standing where FILE belongs is
    // reported instead of becoming a file name.
    if (args.size() < 2 || args[1].rfind("--", 0) == 0)
        throw UsageError("make-card needs the FILE to write");
    std::optional<std::string> info;
    int sector = 1;
    std::optional<int> kind;
    uint32_t serial = 0x1A2B3C4D;
    std::array<uint8_t, 6> key = DefaultSectorKey();
    bool transport = false;
    for (std::size_t i = 2; i < args.size(); ++i) {
        // The postfix increment hands the option's own index to the helper, and the loop's
        // increment then steps over the value. For "--sector 3" at index 2, the helper gets 2 and
        // the next pass starts at 4.
        if (args[i] == "--info")
            info = ValueOf(args, i++);
        else if (args[i] == "--sector")
            sector = IntOption(args, i++, 1, 15);
        else if (args[i] == "--kind")
            kind = IntOption(args, i++, 0, 255);
        else if (args[i] == "--serial") {
            const auto bytes = HexOption(args, i++, 4);
            serial = static_cast<uint32_t>(bytes[0] << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3]);
        } else if (args[i] == "--key") {
            const auto bytes = HexOption(args, i++, 6);
            std::copy(bytes.begin(), bytes.end(), key.begin());
        } else if (args[i] == "--blank-transport")
            transport = true;
        else
            throw UsageError("make-card: unknown option \"" + args[i] + "\"");
    }
    // Equality catches both mistakes at once: true and true means both options were given, false
    // and false means neither was.
    if (transport == info.has_value())
        throw UsageError("make-card needs either --info CODE or --blank-transport");
    MifareCard card(serial);
    if (info) {
        try {
            card = MifareCard::Prepared(*info, sector, key, serial);
        } catch (const std::invalid_argument& e) {
            // Turned into a usage error so that a bad information code exits with status 2, not 1.
            throw UsageError(e.what());
        }
        if (kind) {
            // The block is read back first, so the 0x01 that Prepared put in byte 0 survives and
            // only byte 3 changes.
            auto block0 = card.Block(sector, 0);
            block0[3] = static_cast<uint8_t>(*kind);
            card.SetBlock(sector, 0, block0);
        }
    }
    // The file is touched only here, after every option has been accepted, so a usage error leaves
    // an existing card file as it was.
    card.Save(args[1]);
    std::printf("encodersim: wrote %s\n", args[1].c_str());
    return 0;
}

int Show(const Args& args)
{
    if (args.size() < 2 || args[1].rfind("--", 0) == 0)
        throw UsageError("show needs the card FILE");
    std::optional<int> sector;
    for (std::size_t i = 2; i < args.size(); ++i) {
        if (args[i] != "--sector")
            throw UsageError("show: unknown option \"" + args[i] + "\"");
        sector = IntOption(args, i++, 1, 15);
    }
    // Without --sector the empty optional is passed on, and DescribeCard decides what to show.
    std::fputs(DescribeCard(MifareCard::Load(args[1]), sector).c_str(), stdout);
    return 0;
}

std::string Status(const Simulator& sim)
{
    // Each query below takes the simulator's lock separately, so the values can come from slightly
    // different moments while requests are being served.
    std::string text = "ok";
    if (const auto card = sim.Card()) {
        text += " card=yes serial=" + FormatHex(card->Bytes().data(), 4, "");
        if (const auto file = sim.CardFile())
            text += " file=" + *file;
    } else {
        text += " card=no";
    }
    // The two counts can differ: a request received while the silent fault is on is counted, but
    // gets no answer.
    return text + " signals=" + std::to_string(sim.SignalCount()) +
           " requests=" + std::to_string(sim.Requests().size()) +
           " answers=" + std::to_string(sim.AnswerCount());
}

// One command line from standard input; sets quit for `quit`.
std::string Command(Simulator& sim, const std::string& line, bool& quit)
{
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    std::string rest;
    // The remainder is kept whole after the blanks that follow the verb, so "place my card.bin"
    // names the file "my card.bin". With nothing after the verb, rest stays empty.
    std::getline(in >> std::ws, rest);
    // Failures become the reply line, so a bad file or option does not end the serving.
    try {
        if (verb == "place") {
            if (rest.empty())
                return "error: place needs a card FILE";
            // The file is loaded before the encoder is touched, so a failed load leaves the
            // present card in place.
            sim.PlaceCardFile(rest);
            return "ok placed " + rest;
        }
        if (verb == "remove") {
            sim.RemoveCard();
            return "ok removed";
        }
        if (verb == "status")
            return Status(sim);
        if (verb == "faults") {
            Args options;
            std::istringstream words(rest);
            for (std::string word; words >> word;)
                options.push_back(word);
            // Parsing comes first, so a bad option leaves the current faults alone. The result
            // then replaces the whole configuration and is not merged with earlier faults.
            const FaultConfig faults = ParseFaultOptions(options);
            sim.SetFaults(faults);
            return "ok faults " + DescribeFaults(faults);
        }
        if (verb == "quit") {
            quit = true;
            return "ok quitting";
        }
    } catch (const std::exception& e) {
        return std::string("error: ") + e.what();
    }
    return "error: unknown command \"" + verb + "\" (place FILE, remove, status, faults [OPTIONS], quit)";
}

// Runs the commands on standard input until quit, SIGINT or SIGTERM; EOF on
// standard input only ends the commands, not the serving.
void CommandLoop(Simulator& sim, int signals)
{
    // Bytes that do not yet make a whole line wait here, since one read may end in mid-line or
    // bring several lines.
    std::string pending;
    bool inputOpen = true;
    for (bool quit = false; !quit;) {
        // poll ignores a negative descriptor. Without this, closed input would be reported ready
        // on each pass and the loop would spin.
        pollfd fds[2] = {{signals, POLLIN, 0}, {inputOpen ? STDIN_FILENO : -1, POLLIN, 0}};
        // An interrupted poll leaves both revents at zero, so the pass falls through to the
        // continue below.
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            throw std::runtime_error("poll failed");
        // Tested before standard input, so a stop signal wins over commands that are waiting.
        if ((fds[0].revents & POLLIN) != 0)
            return;
        if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
            continue;
        char chunk[1024];
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n <= 0) {
            // Only an interrupted read keeps the input open; end of file and other errors close it
            // for good.
            inputOpen = n < 0 && errno == EINTR;
            // A last line without a newline is completed here so that it still runs.
            if (!inputOpen && !pending.empty())
                pending += '\n';
        } else {
            pending.append(chunk, static_cast<std::size_t>(n));
        }
        // quit is tested first, so lines queued behind a quit command are dropped.
        for (std::size_t end; !quit && (end = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line.find_first_not_of(" \t") == std::string::npos)
                continue;
            std::printf("%s\n", Command(sim, line, quit).c_str());
            // Output to a pipe is normally held in a buffer, and a program waiting for its
            // one-line reply would not see it without the flush.
            std::fflush(stdout);
        }
    }
}

int Serve(const Args& args)
{
    std::optional<std::string> link;
    std::optional<std::string> cardFile;
    FaultConfig faults;
    // The loop has no increment of its own, because the number of words consumed depends on the
    // option.
    for (std::size_t i = 1; i < args.size();) {
        if (args[i] == "--link" || args[i] == "--card") {
            (args[i] == "--link" ? link : cardFile) = ValueOf(args, i);
            i += 2;
            continue;
        }
        std::size_t taken = 0;
        try {
            // Each call adds to the same configuration, so fault options accumulate over the
            // command line. A result of 0 means the word is not a fault option.
            taken = ParseFaultOption(args, i, faults);
        } catch (const std::invalid_argument& e) {
            throw UsageError(e.what());
        }
        if (taken == 0)
            throw UsageError("serve: unknown option \"" + args[i] + "\"");
        i += taken;
    }
    if (!link || link->empty())
        throw UsageError("serve needs --link PATH");

    // The signals are taken by the command loop, never by the serving thread.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    // A new thread inherits this mask, so the block must come before Start. signalfd needs it too:
    // an unblocked SIGINT would take its default action and end the process.
    pthread_sigmask(SIG_BLOCK, &mask, nullptr);
    // A closed reader on standard output then makes a write fail instead of killing the process
    // before the link is removed.
    std::signal(SIGPIPE, SIG_IGN);
    const int signals = ::signalfd(-1, &mask, SFD_CLOEXEC);
    if (signals < 0)
        throw std::runtime_error("cannot watch for signals");

    // The link exists from here on, but requests are read only after Start. The card and faults
    // are set in between, so the first request already meets them.
    Simulator sim(*link);
    if (cardFile)
        sim.PlaceCardFile(*cardFile);
    sim.SetFaults(faults);
    sim.Start();
    // Printed once the thread has been started, so a parent process can wait for this line before
    // it opens the port.
    std::printf("encodersim: listening on %s\n", link->c_str());
    std::fflush(stdout);
    CommandLoop(sim, signals);
    // Joins the serving thread; the link itself goes when sim is destroyed on return.
    sim.Stop();
    ::close(signals);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // The program name is left out, so args[0] is the command and the options start at index 1.
    const Args args(argv + 1, argv + argc);
    if (args.empty()) {
        std::fputs("encodersim: no command given\n", stderr);
        PrintUsage(stderr);
        return 2;
    }
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        PrintUsage(stdout);
        return 0;
    }
    if (args[0] == "--version") {
        std::puts("encodersim " LOCKGATE_VERSION);
        return 0;
    }
    try {
        if (args[0] == "make-card")
            return MakeCard(args);
        if (args[0] == "show")
            return Show(args);
        if (args[0] == "serve")
            return Serve(args);
        throw UsageError("unknown command \"" + args[0] + "\"");
    } catch (const UsageError& e) {
        // This handler must stand before the one for std::exception, which would also match a
        // UsageError and return 1.
        std::fprintf(stderr, "encodersim: %s (see encodersim --help)\n", e.what());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "encodersim: %s\n", e.what());
        return 1;
    }
}
