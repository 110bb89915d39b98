/*
 * Runs one FIAS connection on the thread that calls Run. Each Step writes what is queued, waits
 * for the stream or the mailbox, takes the workers' answers, looks for a stop, reads and handles
 * records and lets the timers act. A key record gets a numbered slot and goes to a worker; the
 * answer comes back through the mailbox, and Fill sends it in its turn. Of the link's state,
 * workers and Stop touch just the mailbox, under its mutex. Setting End finishes the loop, and
 * Close logs what was left unanswered.
 */
#include "FiasLinkUnit.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

#include "FiasKeyRecordUnit.h"
#include "FiasStreamUnit.h"
#include "FiasWorkersUnit.h"
#include "LogFileUnit.h"

namespace {

using Clock = std::chrono::steady_clock;

// Requests waiting for the desk beyond which nothing more is read, so that a
// flood waits in the peer's socket rather than in memory.
constexpr std::size_t MostWaitingRequests = 64;
// Bytes not yet written beyond which nothing more is read.
constexpr std::size_t MostUnwritten = 64 * 1024;
// Records waiting for their ACK beyond which the peer is taken to have stopped answering.
constexpr std::size_t MostUnacknowledged = 256;

// Strings the declared field ids together without a separator. With KO declared and SI not, the
// list for KR becomes KCKTRNWSG#GAGDDTGNKODATI.
std::string Joined(std::initializer_list<std::pair<const char*, bool>> fields)
{
    std::string list;
    for (const auto& [id, declared] : fields)
        if (declared)
            list += id;
    return list;
}

TFiasRecord Described(const char* type, const std::string& fields)
{
    TFiasRecord record("LR");
    record.Add("RI", type);
    record.Add("FL", fields);
    return record;
}

// Date and time come from the one moment passed in, so they cannot fall on different sides of
// midnight.
TFiasRecord Stamped(const char* type, TDateTime now)
{
    TFiasRecord record(type);
    record.Add("DA", FiasDate(now));
    record.Add("TI", FiasTime(now));
    return record;
}

// The answers of the workers on their way to the link's thread.
struct TMailbox {
    // An eventfd is a counter that poll can wait on, so a worker's answer ends the same wait as
    // input from the stream. Being non-blocking, it lets Drain return at once when nothing was
    // counted.
    TMailbox() : WakeFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~TMailbox() { ::close(WakeFd); }

    // False when the link has ended.
    bool Post(uint64_t slot, TFiasRecord record)
    {
        // Closed is tested and the answer stored under one lock. An answer is thus either in the
        // queue when Close empties it or reported back to the worker with false, and cannot vanish
        // between the two.
        std::lock_guard lock(Mutex);
        if (Closed)
            return false;
        Answers.emplace_back(slot, std::move(record));
        Wake();
        return true;
    }
    void Wake() const
    {
        // An eventfd takes exactly eight bytes and adds them to its counter. The result is not
        // needed: a counter too full to add to is readable already, so the wait ends anyway.
        const uint64_t one = 1;
        (void)!::write(WakeFd, &one, sizeof one);
    }
    void Drain() const
    {
        // One read takes the whole count and sets it to zero, so several wake-ups collapse into
        // one.
        uint64_t count = 0;
        (void)!::read(WakeFd, &count, sizeof count);
    }

    // Guards the queue and the three flags below; WakeFd is constant and is used without it.
    std::mutex Mutex;
    std::deque<std::pair<uint64_t, TFiasRecord>> Answers;
    bool Closed = false;
    bool StopAsked = false;
    bool Leave = false;
    const int WakeFd;
};

// One request that has not been answered on the wire yet. Answer may be filled while the slot
// still waits for an earlier one of the same order.
struct TSlot {
    std::string Order;   // WS and KC of the request
    std::string Request; // the request as shown in the log
    std::optional<TFiasRecord> Answer;
};

} // namespace

std::vector<TFiasRecord> FiasDescription(const TFiasLinkSettings& s, TDateTime now, const std::string& stamp)
{
    // The sequence begins with LD, goes on with one LR for each record type and closes with LA.
    // The LRs must agree with what KeyAnswerRecord builds and CommonFields reads.
    TFiasRecord ld = Stamped("LD", now);
    ld.Add("V#", s.Version.substr(0, 10));
    ld.Add("IF", "DL");
    // 128: the hotel system's key time-out, in an LC.
    ld.Add("RT", "128");
    if (s.AuthKey)
        ld.Add("CG", FiasAuthValue(*s.AuthKey, stamp));
    return {ld,
            Described("KR", Joined({{"KCKTRNWSG#GAGDDTGN", true},
                                    {"KO", s.DeclareKeyOptions},
                                    {"SI", s.DeclareSuite},
                                    {"DATI", true}})),
            Described("KD", "KCRNWSG#DATI"),
            Described("KA", Joined({{"ASCTKCWSG#", true}, {"$2", s.DeclareCardSerial}, {"DATI", true}})),
            Described("KZ", "ASCTKCWSRNG#GDDTDATI"),
            Stamped("LA", now)};
}

// Stream, settings, workers and log are held by reference or pointer and must outlive the link.
// Format and KeyTimeout are copies; an LC may change the latter during the connection.
struct TFiasLink::TState {
    TState(TFiasStream& stream, const TFiasLinkSettings& settings, TFiasWorkers& workers, TLogFile* log)
        : Stream(stream), Settings(settings), Workers(workers), Log(log), Channel(settings.Channel),
          KeyTimeout(settings.KeyTimeout), Mailbox(std::make_shared<TMailbox>())
    {
        Format.CodePage = settings.Channel.CodePage;
        Format.CardSerial = settings.DeclareCardSerial;
    }

    TEnd Run(std::string& why);
    void Start(Clock::time_point now);
    void Step(std::string& why);
    int PollTimeout(Clock::time_point now) const;
    bool ReadMore() const;
    void ReadInput(Clock::time_point now, std::string& why);
    void OnRecord(const TFiasRecord& record, Clock::time_point now);
    void OnLinkRecord(const TFiasRecord& record, Clock::time_point now);
    void OnKeyTimeOut(const std::string& a0);
    void OnKeyConfirmation(const TFiasRecord& record);
    void OnKeyRecord(const TFiasRecord& record, Clock::time_point now);
    void Send(const TFiasRecord& record, Clock::time_point now);
    void SendDescription(Clock::time_point now);
    void SendLs(Clock::time_point now);
    void Leave(Clock::time_point now);
    void TakeAnswers(Clock::time_point now);
    uint64_t OpenSlot(const TFiasRecord& request);
    void Fill(uint64_t slot, TFiasRecord answer, Clock::time_point now);
    void Timers(Clock::time_point now);
    void WriteOutput(Clock::time_point now, std::string& why);
    void Close();
    void Note(const std::string& text, TLogLevel level = TLogLevel::Info) const
    {
        if (Log)
            Log->WriteLine("FIAS: " + text, level);
    }

    TFiasStream& Stream;
    const TFiasLinkSettings& Settings;
    TFiasWorkers& Workers;
    TLogFile* Log;
    TFiasChannel Channel;
    TFiasAnswerFormat Format;
    std::chrono::milliseconds KeyTimeout;
    // Shared with the tasks given to the workers, so that one finishing after the link is gone
    // still has a mailbox to post to and learns there that it is closed.
    std::shared_ptr<TMailbox> Mailbox;

    // Empty while the link runs; once it is set, Run leaves its loop after the current step.
    std::optional<TEnd> End;
    bool Described = false; // the description went out on this connection
    bool Alive = false;     // and the hotel system answered it with LA
    std::string LinkStamp;  // YYMMDDHHMMSS of the last link record from the hotel system
    std::string Unwritten;
    Clock::time_point LastActivity{}; // a record heard or sent
    Clock::time_point LastAliveCheck{};
    Clock::time_point LastWritten{}; // the last time Unwritten was empty or shrank
    // When set, the moment to send an LS of our own because the hotel system has not opened the
    // link.
    std::optional<Clock::time_point> StartLsAt;
    // When set, an LS of ours is unanswered and this is the end of the patience; a readable record
    // of any type clears it.
    std::optional<Clock::time_point> SilentBy;
    // Bounds the farewell, so that a peer that does not send its LE or its ACKs cannot hold the
    // link open.
    std::optional<Clock::time_point> LeaveBy;
    bool Leaving = false;     // an LE of ours went out
    bool LeftFirst = false;   // and before the hotel system's
    bool PeerLeaving = false; // an LE of the hotel system's came
    uint64_t NextSlot = 1;
    std::map<uint64_t, TSlot> Slots;
    // For each workstation and encoder, the ids of its open slots, oldest first. An id stands here
    // as long as its slot stands in Slots.
    std::map<std::string, std::deque<uint64_t>> Orders;
};

TFiasLink::TFiasLink(TFiasStream& stream, const TFiasLinkSettings& settings, TFiasWorkers& workers,
                     TLogFile* log)
    : state_(std::make_unique<TState>(stream, settings, workers, log))
{
}

TFiasLink::~TFiasLink()
{
    // Closes a link whose Run was never called; after a finished Run, Close has nothing left to
    // do.
    state_->Close();
}

TFiasLink::TEnd TFiasLink::Run()
{
    return state_->Run(why_);
}

void TFiasLink::Stop(bool leave)
{
    // May be called from another thread: it sets flags and wakes the poll, and the link's own
    // thread acts on them in Step. With leave an LE is exchanged first, without it the link ends
    // at once.
    std::lock_guard lock(state_->Mailbox->Mutex);
    state_->Mailbox->StopAsked = true;
    state_->Mailbox->Leave = leave;
    state_->Mailbox->Wake();
}

std::string FiasLinkEndText(TFiasLink::TEnd end)
{
    switch (end) {
    case TFiasLink::TEnd::Stopped:
        return "stopped";
    case TFiasLink::TEnd::PeerLeft:
        return "the hotel system ended the link (LE)";
    case TFiasLink::TEnd::PeerClosed:
        return "the hotel system closed the connection";
    case TFiasLink::TEnd::Silent:
        return "the hotel system stopped answering";
    case TFiasLink::TEnd::Failed:
        break;
    }
    return "the connection failed";
}

TFiasLink::TEnd TFiasLink::TState::Run(std::string& why)
{
    // Close is called here, not left to the destructor, so that workers finishing later find the
    // mailbox closed as soon as Run returns.
    Start(Clock::now());
    while (!End)
        Step(why);
    Close();
    return *End;
}

void TFiasLink::TState::Start(Clock::time_point now)
{
    // All three times start at now; left at zero, they would make the first step see a long
    // silence. In the server role the LS goes out at once, otherwise the peer has StartWait to
    // send its own.
    LastActivity = LastAliveCheck = LastWritten = now;
    if (Settings.ServerRole)
        SendLs(now);
    else
        StartLsAt = now + Settings.Timings.StartWait;
}

void TFiasLink::TState::Step(std::string& why)
{
    // What the last step queued (the start's LS among it) goes before the wait.
    WriteOutput(Clock::now(), why);
    if (End)
        return;
    // Poll sees only the descriptors. Bytes that the stream already holds would not wake it, so
    // with such bytes and room to read the wait is zero.
    pollfd fds[2] = {{Stream.Fd(), 0, 0}, {Mailbox->WakeFd, POLLIN, 0}};
    if (ReadMore())
        fds[0].events |= POLLIN;
    if (!Unwritten.empty() || Stream.WantsWritable())
        fds[0].events |= POLLOUT;
    ::poll(fds, 2, Stream.Buffered() && ReadMore() ? 0 : PollTimeout(Clock::now()));
    const Clock::time_point now = Clock::now();
    // Emptied before the answers are taken. An answer posted in between is either taken now or
    // leaves the counter set for the next poll; the other order could lose its wake-up until a
    // timeout.
    if (fds[1].revents & POLLIN)
        Mailbox->Drain();
    // Answers first: those that came before a stop go out before the LE.
    TakeAnswers(now);
    {
        // The mutex is held while Leave runs, so nothing called from there may lock the mailbox
        // again: std::mutex is not recursive. Once an LE of ours has gone out, a further stop
        // changes nothing and LeaveBy bounds the wait.
        std::lock_guard lock(Mailbox->Mutex);
        if (Mailbox->StopAsked && !Leaving && !End) {
            if (Mailbox->Leave)
                Leave(now);
            else
                End = TEnd::Stopped;
        }
    }
    // Tried without asking what poll reported; a read that brings nothing is an ordinary case and
    // returns early.
    if (!End && ReadMore())
        ReadInput(now, why);
    // Tick and Timers come before the last write, so that what they queue goes out in this step.
    // Channel.Deadline counts in PollTimeout for the same reason: the wait ends when Tick is due.
    Channel.Tick(now);
    Timers(now);
    WriteOutput(now, why);
}

int TFiasLink::TState::PollTimeout(Clock::time_point now) const
{
    const auto& t = Settings.Timings;
    // Without a deadline, a minute (the wake-up of the mailbox ends it sooner).
    Clock::time_point next = now + std::chrono::minutes(1);
    // The later of the two times is the one at which Timers would send the next LS, since it
    // requires both intervals to have passed.
    if (!Leaving && !SilentBy)
        next = std::max(LastActivity, LastAliveCheck) + t.AliveInterval;
    for (const auto& deadline : {Channel.Deadline(), StartLsAt, SilentBy, LeaveBy})
        if (deadline)
            next = std::min(next, *deadline);
    // Without this a blocked peer would be noticed late, for a socket that takes no bytes does not
    // wake poll.
    if (!Unwritten.empty())
        next = std::min(next, LastWritten + t.SilenceLimit);
    // The cast drops fractions: a deadline 250.7 ms away gives 250 and then a wait of 251. One
    // that passed 5 ms ago gives -4, which the clamp turns into 0.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
    // One more millisecond, so that the deadline has passed when poll returns.
    return static_cast<int>(std::clamp<long long>(wait + 1, 0, 60000));
}

bool TFiasLink::TState::ReadMore() const
{
    // Both limits must hold. Slots count until their answers are sent, so an answer held back
    // behind an earlier one still takes a place.
    return Slots.size() < MostWaitingRequests && Unwritten.size() < MostUnwritten;
}

void TFiasLink::TState::ReadInput(Clock::time_point now, std::string& why)
{
    std::string bytes;
    switch (Stream.Read(bytes, why)) {
    case TFiasStream::TIo::Closed:
        // End does not cut this call short: bytes that came with the close are still handled
        // below.
        End = TEnd::PeerClosed;
        break;
    case TFiasStream::TIo::Failed:
        End = TEnd::Failed;
        break;
    default:
        break;
    }
    if (bytes.empty())
        return;
    for (const TFiasChannel::TReceived& received : Channel.Receive(bytes, now)) {
        // An unreadable record does not reach OnRecord, so it neither counts as activity nor
        // clears the silence deadline.
        if (!received.Ok) {
            Note("a record from the hotel system cannot be read (" + received.Error +
                     "), refused: " + received.Shown,
                 TLogLevel::Warning);
            continue;
        }
        if (Log)
            Log->WriteLine("FIAS < " + received.Shown);
        OnRecord(received.Record, now);
    }
    for (const std::string& note : Channel.TakeNotes())
        Note(note, TLogLevel::Warning);
}

void TFiasLink::TState::OnRecord(const TFiasRecord& record, Clock::time_point now)
{
    // Whatever its type, a readable record proves the peer alive, so the wait for an answer to our
    // LS ends here.
    LastActivity = now;
    SilentBy.reset();
    if (record.Type.size() == 2 && record.Type[0] == 'L')
        return OnLinkRecord(record, now);
    if (record.Type == "KA")
        return OnKeyConfirmation(record);
    // Types that are no key request come this way as well and get a refusal from ReadKeyOrder, so
    // the peer is not left without an answer.
    OnKeyRecord(record, now);
}

void TFiasLink::TState::OnLinkRecord(const TFiasRecord& record, Clock::time_point now)
{
    const std::string date = record.Get("DA"), time = record.Get("TI");
    // Stored before the type is looked at, because the description that answers an LS may need the
    // stamp of that very record for CG. A record without a readable stamp leaves the earlier one
    // in place.
    if (ParseFiasStamp(date, time))
        LinkStamp = date + time;
    if (record.Type == "LS") {
        SendDescription(now);
    } else if (record.Type == "LA") {
        // An LA before our description is taken as a call for it. After the description the first
        // LA makes the link alive, and later ones merely count as activity.
        if (!Described) {
            SendDescription(now);
        } else if (!Alive) {
            Alive = true;
            Note("link alive with " + Stream.Peer);
        }
    } else if (record.Type == "LC") {
        OnKeyTimeOut(record.Get("A0"));
    } else if (record.Type == "LE") {
        PeerLeaving = true;
        // If an LE of ours is already out, this one is the reply to it and gets no second LE.
        if (!Leaving) {
            Send(Stamped("LE", Now()), now);
            Leaving = true;
            LeaveBy = now + Settings.Timings.LeaveWait;
        }
    } else {
        Note(record.Type + " from the hotel system ignored");
    }
}

// A0 of LC: the hotel system's time-outs, the second of them its wait for a key answer.
void TFiasLink::TState::OnKeyTimeOut(const std::string& a0)
{
    const std::size_t semicolon = a0.find(';');
    const std::string seconds = semicolon == std::string::npos ? std::string() : a0.substr(semicolon + 1);
    // The tests stop at the first failure, so std::stoi sees one to four digits and can neither
    // throw nor overflow. The text 30;60 gives 60 seconds; 30 alone, 30;0 and 30;60;5 leave the
    // budget as it was.
    const bool number = !seconds.empty() && seconds.size() <= 4 &&
                        seconds.find_first_not_of("0123456789") == std::string::npos &&
                        std::stoi(seconds) > 0;
    if (!number) {
        Note("LC without a key time-out (A0" + ShowFiasText(a0) + "); key answers keep a budget of " +
             std::to_string(KeyTimeout.count() / 1000) + " s");
        return;
    }
    // Applies to key requests read from now on; those already with a worker keep the deadline they
    // were given.
    KeyTimeout = std::chrono::seconds(std::stoi(seconds));
    Note("the hotel system waits " + seconds + " s for a key answer");
}

void TFiasLink::TState::OnKeyConfirmation(const TFiasRecord& record)
{
    Note("KA from the hotel system ignored: " + FormatFiasRecord(record).substr(0, 80));
}

void TFiasLink::TState::OnKeyRecord(const TFiasRecord& record, Clock::time_point now)
{
    TFiasKeyOrder order = ReadKeyOrder(record, Workers.EncoderIds());
    for (const std::string& note : order.Notes)
        Note(note);
    // Opened before the order is judged, so that a refusal too waits for the answers to earlier
    // requests of the same workstation and encoder.
    const uint64_t slot = OpenSlot(record);
    if (order.Kind == TFiasKeyOrder::TKind::Refuse)
        return Fill(slot, KeyAnswerRecord(record, order.Refusal, Format, Now()), now);
    order.Request.Deadline = now + KeyTimeout;
    const TFiasWorkers::TTask task =
        order.Kind == TFiasKeyOrder::TKind::MakeKey      ? TFiasWorkers::TTask::MakeKey
        : order.Kind == TFiasKeyOrder::TKind::DeleteKeys ? TFiasWorkers::TTask::DeleteKeys
                                                         : TFiasWorkers::TTask::ReadKey;
    // Copied now because the request is moved into TryRun, and the busy text below still needs the
    // name.
    const std::string encoder = order.Request.Encoder;
    // Runs on the worker's thread, perhaps after the link is gone, so it captures copies and the
    // shared mailbox instead of the link. The log is a plain pointer and has to outlive the
    // workers' tasks.
    auto done = [mailbox = Mailbox, slot, record, format = Format, log = Log](const TFiasKeyAnswer& answer) {
        TFiasRecord reply = KeyAnswerRecord(record, answer, format, Now());
        // Taken before the reply is moved into the mailbox, for the log line in case it is turned
        // away.
        const std::string shown = ShowFiasText(FormatFiasRecord(reply));
        if (!mailbox->Post(slot, std::move(reply)) && log)
            log->WriteLine("FIAS: the link had ended before this answer could go: " + shown,
                           TLogLevel::Warning);
    };
    if (Workers.TryRun(task, std::move(order.Request), std::move(done)))
        return;
    // The worker did not take the request, so the busy answer is made here and takes its turn like
    // any other.
    TFiasKeyAnswer busy;
    busy.Status = TFiasAnswerStatus::Busy;
    busy.ClerkText =
        task == TFiasWorkers::TTask::DeleteKeys ? "Busy, try again" : "Encoder " + encoder + " is busy";
    Note(busy.ClerkText + " with the card before; " + record.Type + " answered BY");
    Fill(slot, KeyAnswerRecord(record, busy, Format, Now()), now);
}

uint64_t TFiasLink::TState::OpenSlot(const TFiasRecord& request)
{
    const uint64_t id = NextSlot++;
    TSlot& slot = Slots[id];
    // The separator keeps different pairs apart: without it, WS 1 with KC 12 and WS 11 with KC 2
    // would both give 112.
    slot.Order = request.Get("WS") + '\x1f' + request.Get("KC");
    slot.Request = ShowFiasText(FormatFiasRecord(request));
    Orders[slot.Order].push_back(id);
    return id;
}

// The answers of one workstation and encoder go in the order of their requests.
void TFiasLink::TState::Fill(uint64_t id, TFiasRecord answer, Clock::time_point now)
{
    const auto found = Slots.find(id);
    if (found == Slots.end())
        return;
    found->second.Answer = std::move(answer);
    // A copy, because the loop erases the slot that holds the original and the key is needed once
    // more at the end.
    const std::string order = found->second.Order;
    std::deque<uint64_t>& waiting = Orders[order];
    // Stops at the oldest request without an answer. If slots 5 and 6 share an order and 6 is done
    // first, it is only stored; when 5 is filled, both go out, 5 before 6.
    while (!waiting.empty() && Slots[waiting.front()].Answer) {
        Send(*Slots[waiting.front()].Answer, now);
        Slots.erase(waiting.front());
        waiting.pop_front();
    }
    // Dropped when empty, so the map does not grow with each workstation that once asked.
    if (waiting.empty())
        Orders.erase(order);
}

void TFiasLink::TState::TakeAnswers(Clock::time_point now)
{
    std::deque<std::pair<uint64_t, TFiasRecord>> answers;
    {
        // The queue is swapped out under the lock and handled outside it, so workers can post
        // while the records are being sent.
        std::lock_guard lock(Mailbox->Mutex);
        answers.swap(Mailbox->Answers);
    }
    for (auto& [slot, record] : answers)
        Fill(slot, std::move(record), now);
}

void TFiasLink::TState::Send(const TFiasRecord& record, Clock::time_point now)
{
    if (Log)
        Log->WriteLine("FIAS > " + ShowFiasText(FormatFiasRecord(record)));
    // Queues the record in the channel; the bytes leave with the next WriteOutput.
    Channel.Send(record, now);
    LastActivity = now;
}

void TFiasLink::TState::SendDescription(Clock::time_point now)
{
    std::string stamp = LinkStamp;
    if (Settings.AuthKey && stamp.empty()) {
        // The clock is read once for both parts, so the stamp cannot join the date of one day to
        // the time of the next.
        const TDateTime local = Now();
        stamp = FiasDate(local) + FiasTime(local);
        Note("no link record of the hotel system's carried its date and time; CG encrypts lockgate's own",
             TLogLevel::Warning);
    }
    for (const TFiasRecord& record : FiasDescription(Settings, Now(), stamp))
        Send(record, now);
    // The link is being opened already, so our own LS is no longer due. Alive goes back to false
    // because a new description needs a new LA.
    StartLsAt.reset();
    Described = true;
    Alive = false;
}

void TFiasLink::TState::SendLs(Clock::time_point now)
{
    Send(Stamped("LS", Now()), now);
    LastAliveCheck = now;
    // Records heard from the peer clear this deadline in OnRecord; until then Timers sends no
    // further LS.
    SilentBy = now + Settings.Timings.SilenceLimit;
}

void TFiasLink::TState::Leave(Clock::time_point now)
{
    Send(Stamped("LE", Now()), now);
    // LeftFirst is set here and not when an LE is answered, which is how Timers tells a stop of
    // ours from a departure of the hotel system.
    Leaving = LeftFirst = true;
    LeaveBy = now + Settings.Timings.LeaveWait;
}

void TFiasLink::TState::Timers(Clock::time_point now)
{
    const auto& t = Settings.Timings;
    if (StartLsAt && now >= *StartLsAt) {
        StartLsAt.reset();
        Note("no LS from the hotel system within " + std::to_string(t.StartWait.count()) +
             " ms; sending one");
        SendLs(now);
    }
    if (Leaving) {
        // A farewell is complete when the peer's LE has come, our records are settled and no bytes
        // are left to write. LeaveBy ends it otherwise.
        const bool settled = Channel.Unsettled() == 0 && Unwritten.empty();
        if ((PeerLeaving && settled) || (LeaveBy && now >= *LeaveBy))
            End = LeftFirst ? TEnd::Stopped : TEnd::PeerLeft;
        // Silence and keep-alive are not looked at during the farewell; LeaveBy takes their place.
        return;
    }
    if (SilentBy && now >= *SilentBy) {
        End = TEnd::Silent;
        return;
    }
    // Sent when nothing has been heard or sent for the interval, and not while an earlier LS is
    // still waiting for an answer.
    if (now >= LastActivity + t.AliveInterval && now >= LastAliveCheck + t.AliveInterval && !SilentBy)
        SendLs(now);
    if (Channel.Unsettled() > MostUnacknowledged) {
        Note("more than " + std::to_string(MostUnacknowledged) + " records wait for an ACK",
             TLogLevel::Error);
        End = TEnd::Silent;
    }
}

void TFiasLink::TState::WriteOutput(Clock::time_point now, std::string& why)
{
    Unwritten += Channel.TakeOutput();
    for (const std::string& note : Channel.TakeNotes())
        Note(note, TLogLevel::Warning);
    // Measured after the new output has been added, so that progress means bytes taken by the
    // peer. With 300 bytes left over and 200 added, a write that leaves 400 counts as progress
    // although more is waiting than before.
    const std::size_t before = Unwritten.size();
    if (!Unwritten.empty() && Stream.Write(Unwritten, why) == TFiasStream::TIo::Failed && !End)
        End = TEnd::Failed;
    // An empty buffer moves the time forward too; otherwise the first bytes after a quiet hour
    // would seem to have been stuck for that hour.
    if (Unwritten.empty() || Unwritten.size() < before)
        LastWritten = now;
    else if (now >= LastWritten + Settings.Timings.SilenceLimit && !End) {
        why = std::to_string(Unwritten.size()) + " bytes could not be written";
        End = TEnd::Silent;
    }
}

void TFiasLink::TState::Close()
{
    std::deque<std::pair<uint64_t, TFiasRecord>> late;
    {
        std::lock_guard lock(Mailbox->Mutex);
        // Makes a second call harmless, since both Run and the destructor come here.
        if (Mailbox->Closed)
            return;
        Mailbox->Closed = true;
        late.swap(Mailbox->Answers);
    }
    // Answers posted but not yet taken are put into their slots so that the log below shows them
    // as finished. The test for the slot matters because indexing the map would create a missing
    // one.
    for (auto& [slot, record] : late)
        if (Slots.count(slot))
            Slots[slot].Answer = std::move(record);
    // A slot still here was not answered on the wire. The log tells finished work from work still
    // going on, since in both cases a card may have been made without the hotel system hearing of
    // it.
    for (const auto& [id, slot] : Slots)
        Note(slot.Answer ? "the link ended before this answer could go: " +
                               ShowFiasText(FormatFiasRecord(*slot.Answer))
                         : "the link ended while the door-lock system worked on: " + slot.Request,
             TLogLevel::Warning);
    Stream.Shutdown();
}
