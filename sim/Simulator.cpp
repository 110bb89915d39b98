#include "Simulator.h"

#include "Encoder.h"
#include "EncoderFrame.h"
#include "Pty.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <poll.h>
#include <sys/prctl.h>
#include <thread>
#include <unistd.h>

namespace encodersim {

namespace {

using Clock = std::chrono::steady_clock;

// 115200 baud, 8N1: ten bit times per byte.
constexpr auto kByteTime = std::chrono::nanoseconds(10'000'000'000LL / 115200);
// A frame that stops arriving for this long is given up, as the encoder does.
constexpr auto kPartialFrameTimeout = std::chrono::milliseconds(1000);
constexpr int kPollMs = 20;
// Paced bytes written per wake-up at most: about half a millisecond of line time.
constexpr std::size_t kPacedBatch = 6;

Trailer TrailerOf(const FaultConfig& faults)
{
    if (faults.damagedTrailer)
        return Trailer::Damaged;
    return faults.crcTrailer ? Trailer::Crc : Trailer::Fixed;
}

bool IsDeviceFrame(const Frame& request)
{
    return request.sector == kDeviceSector;
}

uint8_t CommandOf(const Frame& request)
{
    return request.entries.empty() ? 0 : request.entries.front().data[0];
}

} // namespace

bool Matches(const RequestMatch& match, const Frame& request)
{
    using Kind = RequestMatch::Kind;
    const bool device = IsDeviceFrame(request);
    const bool sectorOk = match.sector < 0 || match.sector == request.sector;
    switch (match.kind) {
    case Kind::None:
        return false;
    case Kind::Any:
        return sectorOk;
    case Kind::Read:
        return !device && request.IsRead() && sectorOk;
    case Kind::Write:
        return !device && !request.IsRead() && sectorOk;
    case Kind::Signal:
        return device && CommandOf(request) == 6;
    case Kind::Serial:
        return device && CommandOf(request) == 7;
    }
    return false;
}

namespace {

// Where the next paced byte stands on the line's time axis: each byte is due
// once its ten bit times after the previous one have passed.
struct LineClock {
    bool paced = false;
    Clock::time_point cursor;
};

} // namespace

struct Simulator::Impl {
    explicit Impl(std::string link) : linkPath(std::move(link)) { PublishLink(pty.SlaveName(), linkPath); }
    ~Impl() { RemoveLinkIfOurs(pty.SlaveName(), linkPath); }

    void Serve();
    void Handle(const std::vector<uint8_t>& frame, Clock::time_point arrived);
    bool Transmit(const std::vector<uint8_t>& answer, const FaultConfig& faults,
                  std::chrono::milliseconds delay, LineClock& line, std::size_t& written);
    std::vector<uint8_t> Garbage(std::size_t count);
    bool WritePaced(const std::vector<uint8_t>& bytes, LineClock& line);
    bool WriteNow(const uint8_t* data, std::size_t size);
    bool Pause(std::chrono::nanoseconds duration);
    bool PauseUntil(Clock::time_point when);

    std::string linkPath;
    Pty pty;

    mutable std::mutex mutex; // guards the encoder, the faults, the request log and the timings
    Encoder encoder;
    FaultConfig faults;
    std::vector<std::vector<uint8_t>> requests;
    std::vector<ExchangeTiming> timings;
    unsigned answers = 0;

    std::thread thread;
    std::mutex stopMutex;
    std::condition_variable stopSignal;
    bool stopping = false;
    uint32_t noiseState = 0x2545F491;
};

void Simulator::Impl::Serve()
{
    // Paced bytes are due every 86.8 us; the default timer slack of 50 us
    // would make every wake-up late by most of a byte.
    (void)::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    FrameReader reader;
    auto lastByte = Clock::now();
    auto frameStart = lastByte;
    uint8_t chunk[4096];
    for (;;) {
        {
            std::lock_guard lock(stopMutex);
            if (stopping)
                return;
        }
        pollfd p{pty.Master(), POLLIN, 0};
        if (::poll(&p, 1, kPollMs) > 0 && (p.revents & POLLIN) != 0) {
            const ssize_t n = ::read(pty.Master(), chunk, sizeof chunk);
            if (n > 0) {
                lastByte = Clock::now();
                // The driver wrote the request about when its first byte arrived.
                if (!reader.HasPartial())
                    frameStart = lastByte;
                reader.Feed(chunk, static_cast<std::size_t>(n));
            }
        } else if ((p.revents & (POLLHUP | POLLERR)) != 0 && !Pause(std::chrono::milliseconds(kPollMs))) {
            return;
        }
        while (auto frame = reader.Next()) {
            Handle(*frame, frameStart);
            frameStart = Clock::now();
        }
        if (reader.HasPartial() && Clock::now() - lastByte > kPartialFrameTimeout) {
            reader.AbandonPartial();
            lastByte = Clock::now();
        }
    }
}

void Simulator::Impl::Handle(const std::vector<uint8_t>& frame, Clock::time_point arrived)
{
    FaultConfig now;
    Frame answer;
    std::chrono::milliseconds delay{0};
    {
        std::lock_guard lock(mutex);
        requests.push_back(frame);
        now = faults;
        const auto request = ParseRequest(frame);
        if (request && Matches(now.refuse, *request))
            answer = FailureAnswer(*request);
        else
            answer = request ? encoder.Answer(*request) : FailureAnswer(HeaderOf(frame));
        if (!encoder.LastSaveError().empty())
            std::fprintf(stderr, "encodersim: write refused, card file not saved: %s\n",
                         encoder.LastSaveError().c_str());
        // Taken off once the answer is made: the next frame finds no card.
        if (request && Matches(now.removeAfter, *request))
            encoder.Remove();
        delay = std::chrono::milliseconds(now.delayMs);
        if (request && Matches(now.lateOn, *request))
            delay += std::chrono::milliseconds(now.lateMs);
    }
    if (now.silent)
        return;
    auto bytes = EncodeAnswer(answer, TrailerOf(now));
    if (!bytes)
        bytes = EncodeAnswer(FailureAnswer(HeaderOf(frame)), TrailerOf(now));
    // On a real line the request takes its own wire time to reach the
    // encoder; the pty hands it over at once, so a paced encoder counts it
    // from the arrival of its first byte.
    LineClock line{now.wirePacing, arrived + kByteTime * static_cast<long>(frame.size())};
    std::size_t written = 0;
    if (!Transmit(*bytes, now, delay, line, written))
        return;
    const auto done = Clock::now();
    std::lock_guard lock(mutex);
    ++answers;
    timings.push_back(
        {std::chrono::duration_cast<std::chrono::nanoseconds>(done - arrived), frame.size(), written});
}

// Delay, then noise, the answer in pieces with pauses between them, then the
// extra bytes; every byte at wire speed when pacing is on. False when the
// simulator stopped on the way.
bool Simulator::Impl::Transmit(const std::vector<uint8_t>& answer, const FaultConfig& f,
                               std::chrono::milliseconds delay, LineClock& line, std::size_t& written)
{
    line.cursor += delay;
    if (!line.paced && delay.count() > 0 && !Pause(delay))
        return false;
    const std::size_t pieces = std::max<std::size_t>(1, std::min(f.splitPieces, answer.size()));
    for (std::size_t i = 0; i < pieces; ++i) {
        std::vector<uint8_t> piece = i == 0 ? Garbage(f.noiseBytes) : std::vector<uint8_t>{};
        const auto from = static_cast<std::ptrdiff_t>(answer.size() * i / pieces);
        const auto to = static_cast<std::ptrdiff_t>(answer.size() * (i + 1) / pieces);
        piece.insert(piece.end(), answer.begin() + from, answer.begin() + to);
        if (i + 1 == pieces) {
            const auto extra = Garbage(f.extraBytes);
            piece.insert(piece.end(), extra.begin(), extra.end());
        }
        if (i > 0 && f.splitPauseMs > 0) {
            const auto pause = std::chrono::milliseconds(f.splitPauseMs);
            line.cursor += pause;
            if (!line.paced && !Pause(pause))
                return false;
        }
        if (!(line.paced ? WritePaced(piece, line) : WriteNow(piece.data(), piece.size())))
            return false;
        written += piece.size();
    }
    return true;
}

// Bytes that never hold 0x5D, so they cannot be taken for a header.
std::vector<uint8_t> Simulator::Impl::Garbage(std::size_t count)
{
    std::vector<uint8_t> bytes(count);
    for (auto& b : bytes) {
        noiseState ^= noiseState << 13;
        noiseState ^= noiseState >> 17;
        noiseState ^= noiseState << 5;
        b = static_cast<uint8_t>(noiseState >> 24);
        if (b == kHeaderByte)
            b = 0x00;
    }
    return bytes;
}

// Byte n of the piece is due at the cursor plus n + 1 byte times. Whatever
// is due is written at once; then the thread sleeps until a small batch more
// is due (or the piece's last byte), so that it wakes a few times a
// millisecond instead of once a byte, and the last byte leaves on time.
bool Simulator::Impl::WritePaced(const std::vector<uint8_t>& bytes, LineClock& line)
{
    const auto begin = line.cursor;
    auto dueAt = [&](std::size_t count) { return begin + kByteTime * static_cast<long>(count); };
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const auto elapsed = Clock::now() - begin;
        const auto due =
            elapsed.count() <= 0 ? 0 : std::min(bytes.size(), static_cast<std::size_t>(elapsed / kByteTime));
        if (due > sent) {
            if (!WriteNow(bytes.data() + sent, due - sent))
                return false;
            sent = due;
        } else if (!PauseUntil(dueAt(std::min(bytes.size(), sent + kPacedBatch)))) {
            return false;
        }
    }
    line.cursor = dueAt(bytes.size());
    return true;
}

bool Simulator::Impl::WriteNow(const uint8_t* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(pty.Master(), data, size);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN)
            return true; // nobody to hear it: the answer is lost, as on a real line
        // The reader is slow: wait for room, but never past a stop.
        pollfd p{pty.Master(), POLLOUT, 0};
        ::poll(&p, 1, kPollMs);
        std::lock_guard lock(stopMutex);
        if (stopping)
            return false;
    }
    return true;
}

bool Simulator::Impl::Pause(std::chrono::nanoseconds duration)
{
    return PauseUntil(Clock::now() + duration);
}

// False when the simulator is stopping.
bool Simulator::Impl::PauseUntil(Clock::time_point when)
{
    std::unique_lock lock(stopMutex);
    return !stopSignal.wait_until(lock, when, [this] { return stopping; });
}

Simulator::Simulator(std::string linkPath) : impl_(std::make_unique<Impl>(std::move(linkPath))) {}

Simulator::~Simulator()
{
    Stop();
}

void Simulator::Start()
{
    if (impl_->thread.joinable())
        return;
    {
        std::lock_guard lock(impl_->stopMutex);
        impl_->stopping = false;
    }
    impl_->thread = std::thread([this] { impl_->Serve(); });
}

void Simulator::Stop()
{
    {
        std::lock_guard lock(impl_->stopMutex);
        impl_->stopping = true;
    }
    impl_->stopSignal.notify_all();
    if (impl_->thread.joinable())
        impl_->thread.join();
}

const std::string& Simulator::LinkPath() const
{
    return impl_->linkPath;
}

const std::string& Simulator::SlavePath() const
{
    return impl_->pty.SlaveName();
}

void Simulator::SetFaults(const FaultConfig& faults)
{
    std::lock_guard lock(impl_->mutex);
    impl_->faults = faults;
}

void Simulator::PlaceCard(const MifareCard& card, std::optional<std::string> dumpFile)
{
    std::lock_guard lock(impl_->mutex);
    impl_->encoder.Place(card, std::move(dumpFile));
}

void Simulator::PlaceCardFile(const std::string& dumpFile)
{
    const MifareCard card = MifareCard::Load(dumpFile);
    PlaceCard(card, dumpFile);
}

void Simulator::RemoveCard()
{
    std::lock_guard lock(impl_->mutex);
    impl_->encoder.Remove();
}

std::optional<MifareCard> Simulator::Card() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->encoder.Card();
}

std::optional<std::string> Simulator::CardFile() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->encoder.DumpFile();
}

unsigned Simulator::SignalCount() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->encoder.SignalCount();
}

std::vector<std::vector<uint8_t>> Simulator::Requests() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

void Simulator::ClearRequests()
{
    std::lock_guard lock(impl_->mutex);
    impl_->requests.clear();
    impl_->timings.clear();
}

unsigned Simulator::AnswerCount() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->answers;
}

std::vector<ExchangeTiming> Simulator::Timings() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->timings;
}

} // namespace encodersim
