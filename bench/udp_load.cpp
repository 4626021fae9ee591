// Load tool for the UDP relay benchmark. It plays both the game and the DS: a game socket sends
// paced, timestamped datagrams (player index 3) toward a target; a DS socket echoes every
// datagram back to wherever it came from; the game socket collects the echoes and measures the
// round trip. The target is the launcher's game endpoint (the DS first teaches the launcher its
// address), a socat forwarder, or the DS socket itself (no relay: the loopback limit).
//
//   udp_load --label L --game-to PORT --ds-port PORT [--teach PORT] [--direct] [--latency] [--max-rate]
//   udp_load --label L ... --soak SECONDS --rate R --size N [--rss-pid PID]
//
// Prints "RESULT label=L kind=K size=N rate=R value=V" lines for bench/run.sh to tabulate.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::uint8_t kPlayerIdx = 3;
constexpr double kMaxLoss = 0.001;  // "loss stays under 0.1%"

std::uint64_t nowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::uint64_t(ts.tv_sec) * 1000000000ull + std::uint64_t(ts.tv_nsec);
}

void sleepUntil(std::uint64_t ns) {
    timespec ts{time_t(ns / 1000000000ull), long(ns % 1000000000ull)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int udpSocket(int port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        perror("socket");
        std::exit(2);
    }
    int big = 8 << 20;
    // Large buffers on the tool's side, so that the tool is not what drops datagrams.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big) != 0)
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    timeval tv{0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a = loopback(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        perror("bind");
        std::exit(2);
    }
    return fd;
}

int localPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// Datagram layout: index byte, run id (u32), sequence (u32), send time (u64 ns), padding.
struct Header {
    std::uint32_t run;
    std::uint32_t seq;
    std::uint64_t sentNs;
} __attribute__((packed));
constexpr std::size_t kMinSize = 1 + sizeof(Header);

struct Run {
    std::uint32_t id = 0;
    std::uint32_t count = 0;
    std::unique_ptr<std::atomic<std::uint32_t>[]> rttNs;  // 0: not (yet) received
};

class Load {
public:
    Load(int gameTo, int dsPort, int teach, bool direct) {
        ds_ = udpSocket(dsPort);
        game_ = udpSocket(0);
        target_ = loopback(direct ? localPort(ds_) : gameTo);
        if (teach > 0) {
            sockaddr_in t = loopback(teach);
            sendto(ds_, "", 0, 0, reinterpret_cast<sockaddr*>(&t), sizeof t);  // the DS speaks first
        }
        echo_ = std::thread([this] { echoLoop(); });
        recv_ = std::thread([this] { recvLoop(); });
    }
    ~Load() {
        stop_ = true;
        echo_.join();
        recv_.join();
        close(ds_);
        close(game_);
    }

    struct Outcome {
        std::uint32_t sent = 0, received = 0;
        double loss = 0, p50us = 0, p99us = 0;
    };

    // Sends `rate` datagrams per second of `size` bytes (index + payload) for `seconds`, then
    // waits for stragglers.
    Outcome Measure(double rate, double seconds, std::size_t payload) {
        std::size_t size = std::max(kMinSize, payload + 1);
        auto run = std::make_shared<Run>();
        run->id = ++lastRun_;
        run->count = static_cast<std::uint32_t>(rate * seconds);
        run->rttNs.reset(new std::atomic<std::uint32_t>[run->count]);
        for (std::uint32_t i = 0; i < run->count; ++i) run->rttNs[i].store(0, std::memory_order_relaxed);
        std::atomic_store(&current_, run);

        std::vector<std::uint8_t> buf(size, 0x42);
        buf[0] = kPlayerIdx;
        const double gapNs = 1e9 / rate;
        const std::uint64_t start = nowNs() + 1000000;
        std::uint32_t sent = 0;
        for (std::uint32_t seq = 0; seq < run->count; ++seq) {
            std::uint64_t due = start + std::uint64_t(seq * gapNs);
            // Sleep only when ahead by more than 100 us: at high rates datagrams leave in small
            // bursts instead of costing one wake-up each, which would take CPU from the relay.
            if (nowNs() + 100000 < due) sleepUntil(due);
            Header h{run->id, seq, nowNs()};
            std::memcpy(buf.data() + 1, &h, sizeof h);
            if (sendto(game_, buf.data(), buf.size(), 0, reinterpret_cast<const sockaddr*>(&target_),
                       sizeof target_) == static_cast<ssize_t>(buf.size()))
                ++sent;
        }
        // Stragglers: wait until all came back, or 500 ms without progress.
        std::uint32_t last = 0;
        std::uint64_t quietSince = nowNs();
        while (true) {
            std::uint32_t got = received_.load();
            if (got >= run->count) break;
            if (got != last) {
                last = got;
                quietSince = nowNs();
            }
            if (nowNs() - quietSince > 500000000ull) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::atomic_store(&current_, std::shared_ptr<Run>());
        received_.store(0);

        std::vector<std::uint32_t> rtts;
        rtts.reserve(run->count);
        for (std::uint32_t i = 0; i < run->count; ++i)
            if (auto v = run->rttNs[i].load(std::memory_order_relaxed)) rtts.push_back(v);
        Outcome o;
        o.sent = sent;
        o.received = static_cast<std::uint32_t>(rtts.size());
        o.loss = run->count ? 1.0 - double(o.received) / run->count : 0;
        if (!rtts.empty()) {
            std::sort(rtts.begin(), rtts.end());
            o.p50us = rtts[rtts.size() / 2] / 1e3;
            o.p99us = rtts[std::min(rtts.size() - 1, rtts.size() * 99 / 100)] / 1e3;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let queues settle
        return o;
    }

private:
    void echoLoop() {
        std::vector<std::uint8_t> buf(65536);
        while (!stop_) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(ds_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) continue;
            sendto(ds_, buf.data(), size_t(n), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }
    void recvLoop() {
        std::vector<std::uint8_t> buf(65536);
        while (!stop_) {
            ssize_t n = recv(game_, buf.data(), buf.size(), 0);
            std::uint64_t at = nowNs();
            if (n < static_cast<ssize_t>(kMinSize) || buf[0] != kPlayerIdx) continue;
            Header h;
            std::memcpy(&h, buf.data() + 1, sizeof h);
            auto run = std::atomic_load(&current_);
            if (!run || h.run != run->id || h.seq >= run->count) continue;
            std::uint64_t rtt = std::max<std::uint64_t>(1, at - h.sentNs);
            run->rttNs[h.seq].store(static_cast<std::uint32_t>(std::min<std::uint64_t>(rtt, 0xffffffffu)),
                                    std::memory_order_relaxed);
            received_.fetch_add(1);
        }
    }

    int ds_ = -1, game_ = -1;
    sockaddr_in target_{};
    std::atomic<bool> stop_{false};
    std::shared_ptr<Run> current_;
    std::atomic<std::uint32_t> received_{0};
    std::uint32_t lastRun_ = 0;
    std::thread echo_, recv_;
};

std::string label;

void result(const char* kind, std::size_t size, double rate, double value) {
    std::printf("RESULT label=%s kind=%s size=%zu rate=%.0f value=%.1f\n", label.c_str(), kind, size, rate,
                value);
    std::fflush(stdout);
}

void note(const char* what, double rate, std::size_t size, const Load::Outcome& o, double seconds) {
    std::fprintf(stderr, "  [%s] %s %.0f/s %zuB %.0fs: sent %u recv %u loss %.3f%% p50 %.0fus p99 %.0fus\n",
                 label.c_str(), what, rate, size, seconds, o.sent, o.received, o.loss * 100, o.p50us,
                 o.p99us);
}

// One 1 s probe at `rate`; a failed probe is run once more, so that a moment when the machine
// was busy with something else does not decide the bracket.
bool probe(Load& load, double rate, std::size_t size) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto o = load.Measure(rate, 1, size);
        note("probe", rate, size, o, 1);
        if (o.loss < kMaxLoss) return true;
    }
    return false;
}

// The highest rate whose 5 s run loses less than 0.1%: doubling 1 s probes to bracket it,
// then halving the bracket with 5 s runs.
double findMaxRate(Load& load, std::size_t size) {
    double good = 0, bad = 0;
    for (double r = 10000; r <= 1280000; r *= 2) {
        if (probe(load, r, size)) {
            good = r;
        } else {
            bad = r;
            break;
        }
    }
    if (good == 0) {
        // Not even 10,000/s: go down instead.
        for (double r = 5000; r >= 500; r /= 2) {
            if (probe(load, r, size)) {
                good = r;
                break;
            }
            bad = r;
        }
    }
    if (bad == 0) bad = good * 2;
    double confirmed = 0;
    for (int i = 0; i < 3; ++i) {
        double mid = std::round((good + bad) / 2 / 100) * 100;
        auto o = load.Measure(mid, 5, size);
        note("5s", mid, size, o, 5);
        if (o.loss < kMaxLoss) {
            good = confirmed = mid;
        } else {
            bad = mid;
        }
    }
    // A 1 s probe can pass where 5 s do not: step down until a 5 s run passes.
    for (int i = 0; i < 6 && confirmed == 0 && good >= 100; ++i) {
        auto o = load.Measure(good, 5, size);
        note("5s", good, size, o, 5);
        if (o.loss < kMaxLoss)
            confirmed = good;
        else
            good = std::round(good * 0.7 / 100) * 100;
    }
    return confirmed;
}

long rssKiB(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    int gameTo = 0, dsPort = 0, teach = 0, rssPid = 0;
    bool direct = false, latency = false, maxRate = false;
    double soak = 0, rate = 20000;
    std::size_t size = 64;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (a == "--label")
            label = next();
        else if (a == "--game-to")
            gameTo = std::stoi(next());
        else if (a == "--ds-port")
            dsPort = std::stoi(next());
        else if (a == "--teach")
            teach = std::stoi(next());
        else if (a == "--direct")
            direct = true;
        else if (a == "--latency")
            latency = true;
        else if (a == "--max-rate")
            maxRate = true;
        else if (a == "--soak")
            soak = std::stod(next());
        else if (a == "--rate")
            rate = std::stod(next());
        else if (a == "--size")
            size = std::stoul(next());
        else if (a == "--rss-pid")
            rssPid = std::stoi(next());
        else {
            std::fprintf(stderr, "udp_load: unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    prctl(PR_SET_TIMERSLACK, 1UL);  // precise pacing sleeps
    Load load(gameTo, dsPort, teach, direct);
    // Warm-up: the first datagram teaches the relay the game's address.
    load.Measure(1000, 0.3, 64);

    for (std::size_t s : {std::size_t(64), std::size_t(1200)}) {
        if (latency) {
            for (double r : {1000.0, 20000.0}) {
                auto o = load.Measure(r, 2, s);
                note("latency", r, s, o, 2);
                result("p50_us", s, r, o.p50us);
                result("p99_us", s, r, o.p99us);
                result("loss_pct", s, r, o.loss * 100);
            }
        }
        if (maxRate) result("max_rate", s, 0, findMaxRate(load, s));
    }
    if (soak > 0) {
        std::vector<long> samples;
        std::atomic<bool> done{false};
        std::thread sampler([&] {
            while (!done) {
                if (rssPid) samples.push_back(rssKiB(rssPid));
                std::this_thread::sleep_for(std::chrono::seconds(1));
            }
        });
        auto o = load.Measure(rate, soak, size);
        done = true;
        sampler.join();
        note("soak", rate, size, o, soak);
        result("soak_loss_pct", size, rate, o.loss * 100);
        result("soak_p50_us", size, rate, o.p50us);
        if (!samples.empty()) {
            std::string all;
            for (long s : samples) all += std::to_string(s) + " ";
            std::fprintf(stderr, "  [%s] RSS KiB each second: %s\n", label.c_str(), all.c_str());
            std::size_t warm = std::min<std::size_t>(5, samples.size() - 1);
            result("rss_first_kib", size, rate, double(samples[warm]));
            result("rss_last_kib", size, rate, double(samples.back()));
            result("rss_max_kib", size, rate, double(*std::max_element(samples.begin(), samples.end())));
        }
    }
    return 0;
}
