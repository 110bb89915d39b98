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

Trailer TrailerOf(const FaultConfig& faults)
{
    if (faults.damagedTrailer)
        return Trailer::Damaged;
    return faults.crcTrailer ? Trailer::Crc : Trailer::Fixed;
}

} // namespace

struct Simulator::Impl {
    explicit Impl(std::string link) : linkPath(std::move(link)) { PublishLink(pty.SlaveName(), linkPath); }
    ~Impl() { RemoveLinkIfOurs(pty.SlaveName(), linkPath); }

    void Serve();
    void Handle(const std::vector<uint8_t>& frame);
    void Transmit(const std::vector<uint8_t>& answer, const FaultConfig& faults);
    std::vector<uint8_t> Garbage(std::size_t count);
    bool WritePiece(const std::vector<uint8_t>& piece, bool paced);
    bool WriteNow(const uint8_t* data, std::size_t size);
    bool Pause(std::chrono::nanoseconds duration);
    bool PauseUntil(Clock::time_point when);

    std::string linkPath;
    Pty pty;

    mutable std::mutex mutex; // guards the encoder, the faults and the request log
    Encoder encoder;
    FaultConfig faults;
    std::vector<std::vector<uint8_t>> requests;

    std::thread thread;
    std::mutex stopMutex;
    std::condition_variable stopSignal;
    bool stopping = false;
    uint32_t noiseState = 0x2545F491;
};

void Simulator::Impl::Serve()
{
    FrameReader reader;
    auto lastByte = Clock::now();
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
                reader.Feed(chunk, static_cast<std::size_t>(n));
                lastByte = Clock::now();
            }
        } else if ((p.revents & (POLLHUP | POLLERR)) != 0 && !Pause(std::chrono::milliseconds(kPollMs))) {
            return;
        }
        while (auto frame = reader.Next())
            Handle(*frame);
        if (reader.HasPartial() && Clock::now() - lastByte > kPartialFrameTimeout) {
            reader.AbandonPartial();
            lastByte = Clock::now();
        }
    }
}

void Simulator::Impl::Handle(const std::vector<uint8_t>& frame)
{
    FaultConfig now;
    Frame answer;
    {
        std::lock_guard lock(mutex);
        requests.push_back(frame);
        now = faults;
        const auto request = ParseRequest(frame);
        answer = request ? encoder.Answer(*request) : FailureAnswer(HeaderOf(frame));
        if (!encoder.LastSaveError().empty())
            std::fprintf(stderr, "encodersim: write refused, card file not saved: %s\n",
                         encoder.LastSaveError().c_str());
    }
    if (now.silent)
        return;
    // On a real line the request takes its own wire time to reach the
    // encoder; the pty hands it over at once, so a paced encoder waits it out.
    if (now.wirePacing && !Pause(kByteTime * static_cast<long>(frame.size())))
        return;
    auto bytes = EncodeAnswer(answer, TrailerOf(now));
    if (!bytes)
        bytes = EncodeAnswer(FailureAnswer(HeaderOf(frame)), TrailerOf(now));
    Transmit(*bytes, now);
}

// Delay, then noise, the answer in pieces with pauses between them, then the
// extra bytes; every byte at wire speed when pacing is on.
void Simulator::Impl::Transmit(const std::vector<uint8_t>& answer, const FaultConfig& f)
{
    if (f.delayMs > 0 && !Pause(std::chrono::milliseconds(f.delayMs)))
        return;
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
        if (i > 0 && f.splitPauseMs > 0 && !Pause(std::chrono::milliseconds(f.splitPauseMs)))
            return;
        if (!WritePiece(piece, f.wirePacing))
            return;
    }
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

bool Simulator::Impl::WritePiece(const std::vector<uint8_t>& piece, bool paced)
{
    if (!paced)
        return WriteNow(piece.data(), piece.size());
    // Each byte goes out once its time on the wire has passed; whatever is due is written at once.
    const auto start = Clock::now();
    std::size_t sent = 0;
    while (sent < piece.size()) {
        const auto elapsed = Clock::now() - start;
        const auto due = std::min(piece.size(), static_cast<std::size_t>(elapsed / kByteTime));
        if (due > sent) {
            if (!WriteNow(piece.data() + sent, due - sent))
                return false;
            sent = due;
        } else if (!PauseUntil(start + kByteTime * static_cast<long>(sent + 1))) {
            return false;
        }
    }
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
}

} // namespace encodersim
