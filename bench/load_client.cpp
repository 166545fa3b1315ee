// Closed-loop load client for a TLS WebSocket server: each connection sends its next request
// only after the reply to the previous one arrived. It prints one line of key=value figures:
// latency p50/p99 per operation, operations per second, and the server's CPU time per operation
// read from /proc/PID/stat over the measured window.
//
//   load_client --port P --pid PID --scenario floor|info|random|sign
//               [--connections N] [--idle K] [--seconds S] [--module PATH] [--pin PIN]
//   load_client --port P --pid PID --idle-only K [--seconds S]
//   load_client --port P --pid PID --stall FUNCTION [--slot ID] [--tries N] [--module PATH]
//
// An operation is one request, except in "sign": C_SignInit then C_Sign. --idle opens K more
// connections that stay silent while the others work. --count N makes each connection do exactly
// N operations after its preparation instead of running for --seconds (to count system calls per
// request). --idle-only opens K silent connections and reports the server's resident memory per
// connection and its CPU time per second while idle. --stall sends FUNCTION (one that takes a
// slotID, made slow in the module) on one connection and, while it runs, measures N C_GetInfo
// requests on another connection and N fresh connections (TLS handshake, then the service's page).

#include "bench_ws.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

struct options_t {
    int port = 0;
    int pid = 0;
    std::string scenario = "info";
    int connections = 1;
    int idle = 0;
    int idle_only = -1;
    long count = 0;
    std::string stall;
    unsigned long slot = 1;
    int tries = 200;
    double seconds = 3.0;
    std::string module = "/usr/lib/softhsm/libsofthsm2.so";
    std::string pin = "123456";
};

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "load_client: %s\n", what.c_str());
    std::exit(1);
}

// ---------------------------------------------------------------- the server's figures in /proc

// utime + stime of every thread of the process, in seconds.
double server_cpu_seconds(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = stat.rfind(')');
    if (close == std::string::npos)
        fail("cannot read /proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields after the name start at the third (state); utime and stime are the 14th and 15th.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

long server_rss_kb(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 6, "VmRSS:") == 0)
            return std::stol(line.substr(6));
    }
    fail("no VmRSS for " + std::to_string(pid));
}

// ---------------------------------------------------------------- one TLS WebSocket connection

struct ssl_ctx_free_t {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct ssl_free_t {
    void operator()(SSL* s) const { SSL_free(s); }
};

class connection_t {
public:
    // A WebSocket connection, or with `upgrade` false a bare TLS connection.
    connection_t(SSL_CTX* ctx, int port, bool upgraded = true)
    {
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        ::setsockopt(_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        sockaddr_in addr = bench::loopback(port);
        if (::connect(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
            fail(std::string("connect: ") + std::strerror(errno));
        _ssl.reset(SSL_new(ctx));
        SSL_set_fd(_ssl.get(), _fd);
        if (SSL_connect(_ssl.get()) != 1)
            fail("TLS handshake failed");
        if (upgraded)
            upgrade();
    }
    ~connection_t()
    {
        SSL_shutdown(_ssl.get());
        _ssl.reset();
        ::close(_fd);
    }
    connection_t(const connection_t&) = delete;
    connection_t& operator=(const connection_t&) = delete;

    std::string request(const std::string& text)
    {
        unsigned char key[4];
        for (auto& k : key)
            k = static_cast<unsigned char>(_random());
        write_all(bench::make_frame(bench::text_opcode, text, true, key));
        std::string payload;
        while (!bench::take_frame(_in, payload))
            read_more();
        return payload;
    }

    // GET / and its reply's status line.
    std::string get_page()
    {
        write_all("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        while (_in.find("\r\n") == std::string::npos)
            read_more();
        return _in.substr(0, _in.find("\r\n"));
    }

private:
    void upgrade()
    {
        write_all("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        size_t end;
        while ((end = _in.find("\r\n\r\n")) == std::string::npos)
            read_more();
        if (_in.compare(0, 12, "HTTP/1.1 101") != 0)
            fail("no 101 reply: " + _in.substr(0, end));
        _in.erase(0, end + 4);
    }

    void write_all(const std::string& bytes)
    {
        if (SSL_write(_ssl.get(), bytes.data(), static_cast<int>(bytes.size())) != static_cast<int>(bytes.size()))
            fail("TLS write failed");
    }

    void read_more()
    {
        char buffer[16384];
        int n = SSL_read(_ssl.get(), buffer, sizeof(buffer));
        if (n <= 0)
            fail("connection ended by the server");
        _in.append(buffer, static_cast<size_t>(n));
    }

    int _fd = -1;
    std::unique_ptr<SSL, ssl_free_t> _ssl;
    std::string _in;
    std::minstd_rand _random{std::random_device{}()};
};

// ---------------------------------------------------------------- scenarios

// The first number after "name": in a reply, whether written as 7, "7" or [7].
unsigned long number_after(const std::string& reply, const std::string& name)
{
    size_t at = reply.find("\"" + name + "\"");
    if (at == std::string::npos)
        fail("no " + name + " in reply: " + reply);
    at = reply.find_first_of("0123456789", at + name.size() + 2);
    if (at == std::string::npos)
        fail("no number for " + name + " in reply: " + reply);
    return std::stoul(reply.substr(at));
}

// The index-th number of the list after "name" ([a,b,...]); a list shorter than that wraps round.
unsigned long listed_number(const std::string& reply, const std::string& name, size_t index)
{
    size_t at = reply.find("\"" + name + "\"");
    const size_t open = at == std::string::npos ? at : reply.find('[', at);
    const size_t close = open == std::string::npos ? open : reply.find(']', open);
    if (close == std::string::npos)
        fail("no list " + name + " in reply: " + reply);
    std::vector<unsigned long> numbers;
    for (at = reply.find_first_of("0123456789", open); at < close; at = reply.find_first_of("0123456789", at)) {
        size_t used = 0;
        numbers.push_back(std::stoul(reply.substr(at), &used));
        at += used;
    }
    if (numbers.empty())
        fail("an empty " + name + " in reply: " + reply);
    return numbers[index % numbers.size()];
}

std::string checked(connection_t& c, const std::string& text, bool allow_failure = false)
{
    std::string reply = c.request(text);
    if (!allow_failure && reply.find("\"result\":0") == std::string::npos && reply.find("\"result\": 0") == std::string::npos)
        fail("request " + text + " answered " + reply);
    return reply;
}

// Prepares a connection for the scenario and returns the texts of one operation. A token serves the
// sessions of one connection at a time, so connection `index` uses the index-th token.
std::vector<std::string> prepare(connection_t& c, const options_t& o, size_t index)
{
    if (o.scenario == "floor")
        return {R"({"method":"C_GetInfo"})"};
    checked(c, R"({"method":"loadPKCS11","params":{"path":")" + o.module + R"("}})");
    if (o.scenario == "info")
        return {R"({"method":"C_GetInfo"})"};
    unsigned long slot =
        listed_number(checked(c, R"({"method":"C_GetSlotList","params":{"tokenPresent":1}})"), "pSlotList", index);
    unsigned long session = number_after(
        checked(c, R"({"method":"C_OpenSession","params":{"slotID":)" + std::to_string(slot) + "}}"), "phSession");
    const std::string h = std::to_string(session);
    if (o.scenario == "random")
        return {R"({"method":"C_GenerateRandom","params":{"hSession":)" + h + R"(,"ulRandomLen":32}})"};
    if (o.scenario != "sign")
        fail("unknown scenario " + o.scenario);
    // Already logged in (a login the token kept from an earlier run) is as good.
    checked(c, R"({"method":"C_Login","params":{"hSession":)" + h + R"(,"userType":1,"pPin":")" + o.pin + R"("}})", true);
    checked(c, R"({"method":"C_FindObjectsInit","params":{"hSession":)" + h +
                   R"(,"pTemplate":{"type":0,"pValue":"AwAAAAAAAAA="}}})");
    unsigned long key = number_after(checked(c, R"({"method":"C_FindObjects","params":{"hSession":)" + h + "}}"), "phObject");
    checked(c, R"({"method":"C_FindObjectsFinal","params":{"hSession":)" + h + "}}");
    return {R"({"method":"C_SignInit","params":{"hSession":)" + h + R"(,"mechanism":64,"hKey":)" + std::to_string(key) + "}}",
            R"({"method":"C_Sign","params":{"hSession":)" + h + R"(,"pData":"aGVsbG8="}})"};
}

// ---------------------------------------------------------------- the closed loop

enum class phase_t { warm_up, measure, stop };

struct worker_t {
    std::unique_ptr<connection_t> connection;
    std::vector<std::string> operation;
    std::vector<double> latencies_us;
};

// Exactly `count` operations, all measured.
void run_counted(worker_t& w, long count)
{
    for (long i = 0; i < count; ++i) {
        auto start = clock_type::now();
        for (const std::string& text : w.operation)
            w.connection->request(text);
        w.latencies_us.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - start).count());
    }
}

void run_worker(worker_t& w, const std::atomic<phase_t>& phase)
{
    w.latencies_us.reserve(200000);
    while (phase.load() != phase_t::stop) {
        auto start = clock_type::now();
        for (const std::string& text : w.operation)
            w.connection->request(text);
        auto took = std::chrono::duration<double, std::micro>(clock_type::now() - start).count();
        if (phase.load() == phase_t::measure)
            w.latencies_us.push_back(took);
    }
}

double percentile(std::vector<double>& values, double p)
{
    if (values.empty())
        return 0;
    size_t at = std::min(values.size() - 1, static_cast<size_t>(p * double(values.size())));
    std::nth_element(values.begin(), values.begin() + static_cast<long>(at), values.end());
    return values[at];
}

void sleep_seconds(double s)
{
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

std::vector<std::unique_ptr<connection_t>> open_idle(SSL_CTX* ctx, const options_t& o, int count)
{
    std::vector<std::unique_ptr<connection_t>> idle;
    for (int i = 0; i < count; ++i)
        idle.push_back(std::make_unique<connection_t>(ctx, o.port));
    return idle;
}

void run_load(SSL_CTX* ctx, const options_t& o)
{
    auto idle = open_idle(ctx, o, o.idle);
    std::vector<worker_t> workers(static_cast<size_t>(o.connections));
    for (size_t i = 0; i < workers.size(); ++i) {
        workers[i].connection = std::make_unique<connection_t>(ctx, o.port);
        workers[i].operation = prepare(*workers[i].connection, o, i);
    }
    std::atomic<phase_t> phase{phase_t::warm_up};
    std::vector<std::thread> threads;
    double cpu0 = 0;
    auto t0 = clock_type::now();
    if (o.count > 0) {
        cpu0 = server_cpu_seconds(o.pid);
        for (worker_t& w : workers)
            threads.emplace_back(run_counted, std::ref(w), o.count);
    } else {
        for (worker_t& w : workers)
            threads.emplace_back(run_worker, std::ref(w), std::cref(phase));
        sleep_seconds(0.5);
        cpu0 = server_cpu_seconds(o.pid);
        t0 = clock_type::now();
        phase = phase_t::measure;
        sleep_seconds(o.seconds);
        phase = phase_t::stop;
    }
    for (std::thread& t : threads)
        t.join();
    double cpu1 = server_cpu_seconds(o.pid);
    double wall = std::chrono::duration<double>(clock_type::now() - t0).count();

    std::vector<double> all;
    for (worker_t& w : workers)
        all.insert(all.end(), w.latencies_us.begin(), w.latencies_us.end());
    if (all.empty())
        fail("no operation completed");
    double ops = double(all.size());
    std::printf("ops=%.0f p50_us=%.1f p99_us=%.1f ops_per_s=%.0f cpu_us_per_op=%.2f\n", ops, percentile(all, 0.50),
                percentile(all, 0.99), ops / wall, (cpu1 - cpu0) * 1e6 / ops);
}

void run_idle(SSL_CTX* ctx, const options_t& o)
{
    // One connection first, so that what every connection shares is already in place.
    auto warm = open_idle(ctx, o, 1);
    sleep_seconds(0.5);
    long rss0 = server_rss_kb(o.pid);
    auto idle = open_idle(ctx, o, o.idle_only);
    sleep_seconds(1.0);
    long rss1 = server_rss_kb(o.pid);
    double cpu0 = server_cpu_seconds(o.pid);
    sleep_seconds(o.seconds);
    double cpu1 = server_cpu_seconds(o.pid);
    std::printf("idle=%d kb_per_conn=%.1f idle_cpu_ms_per_s=%.2f\n", o.idle_only,
                double(rss1 - rss0) / double(std::max(1, o.idle_only)), (cpu1 - cpu0) * 1e3 / o.seconds);
}

double elapsed_us(clock_type::time_point since)
{
    return std::chrono::duration<double, std::micro>(clock_type::now() - since).count();
}

double elapsed_ms(clock_type::time_point from, clock_type::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// While one connection's FUNCTION call is slow in the module, what everybody else still gets.
void run_stall(SSL_CTX* ctx, const options_t& o)
{
    connection_t slow(ctx, o.port), other(ctx, o.port);
    checked(slow, R"({"method":"loadPKCS11","params":{"path":")" + o.module + R"("}})");
    checked(other, R"({"method":"loadPKCS11","params":{"path":")" + o.module + R"("}})");
    const auto slow_start = clock_type::now();
    clock_type::time_point slow_end;
    std::thread stalled([&] {
        slow.request(R"({"method":")" + o.stall + R"(","params":{"slotID":)" + std::to_string(o.slot) + "}}");
        slow_end = clock_type::now();
    });
    sleep_seconds(0.2);  // the slow call is in the module by now
    std::vector<double> info_us, handshake_us, page_us;
    for (int i = 0; i < o.tries; ++i) {
        auto start = clock_type::now();
        checked(other, R"({"method":"C_GetInfo"})");
        info_us.push_back(elapsed_us(start));
    }
    for (int i = 0; i < o.tries; ++i) {
        auto start = clock_type::now();
        connection_t fresh(ctx, o.port, false);
        handshake_us.push_back(elapsed_us(start));
        if (fresh.get_page().find(" 200 ") == std::string::npos)
            fail("the service's page did not load");
        page_us.push_back(elapsed_us(start));
    }
    const auto tries_end = clock_type::now();
    stalled.join();
    // The figures count only when every try ran while the slow call was still in the module.
    const bool covered = slow_end > tries_end;
    std::printf("slow_call_ms=%.0f covered=%d info_p99_us=%.1f handshake_p99_us=%.1f page_p99_us=%.1f\n",
                elapsed_ms(slow_start, slow_end), covered ? 1 : 0, percentile(info_us, 0.99),
                percentile(handshake_us, 0.99), percentile(page_us, 0.99));
}

options_t parse(int argc, char** argv)
{
    options_t o;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i], value = argv[i + 1];
        if (name == "--port") o.port = std::stoi(value);
        else if (name == "--pid") o.pid = std::stoi(value);
        else if (name == "--scenario") o.scenario = value;
        else if (name == "--connections") o.connections = std::stoi(value);
        else if (name == "--idle") o.idle = std::stoi(value);
        else if (name == "--idle-only") o.idle_only = std::stoi(value);
        else if (name == "--seconds") o.seconds = std::stod(value);
        else if (name == "--module") o.module = value;
        else if (name == "--pin") o.pin = value;
        else if (name == "--count") o.count = std::stol(value);
        else if (name == "--stall") o.stall = value;
        else if (name == "--slot") o.slot = std::stoul(value);
        else if (name == "--tries") o.tries = std::stoi(value);
        else fail("unknown option " + name);
    }
    if (o.port <= 0 || o.pid <= 0)
        fail("--port and --pid are required");
    return o;
}

}  // namespace

int main(int argc, char** argv)
{
    options_t o = parse(argc, argv);
    std::unique_ptr<SSL_CTX, ssl_ctx_free_t> ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx)
        fail("no TLS context");
    // The benchmark's server certificate is self-signed and made for the run.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    if (o.idle_only >= 0)
        run_idle(ctx.get(), o);
    else if (!o.stall.empty())
        run_stall(ctx.get(), o);
    else
        run_load(ctx.get(), o);
    return 0;
}
