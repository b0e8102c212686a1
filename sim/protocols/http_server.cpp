/*
 * Serves HTTP over lwIP's raw TCP interface: a page at /, N generated bytes at /bytes/N, and a
 * sink that counts and checksums a POSTed body. Each connection carries one request. lwIP's
 * callbacks feed bytes to received(), which collects the head for request(); that leads to
 * answer(), whose data pump() hands to TCP as room appears, until close() ends the connection.
 * connections_ owns the Connection objects and drop() frees them, so a call to answer(), pump() or
 * close() may leave the caller's reference dangling.
 */
#include "sim/protocols/http_server.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <string_view>
#include <vector>

#include "sim/net/crc32.h"
#include "sim/protocols/lwip_stack.h"

extern "C" {
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
}

namespace pcether::sim {

struct HttpServer::Connection {
    HttpServer* server = nullptr;
    std::uint64_t id = 0;
    tcp_pcb* pcb = nullptr;
    // Head collects the request head, Body takes a sink's body, Page waits for the page source,
    // Answering sends. Closing is entered only when tcp_close() fails, and the poll retries from
    // there.
    enum class State { Head, Body, Page, Answering, Closing } state = State::Head;
    std::string head;
    std::uint64_t bodyLeft = 0, bodyTotal = 0;
    // Starts with all bits set and is inverted when printed, so an empty body reports 00000000.
    std::uint32_t crc = 0xFFFFFFFFu;
    std::string out;  // answer head (and a small body) not yet handed to TCP
    std::size_t outAt = 0;
    std::uint64_t generatedAt = 0, generatedEnd = 0;
    Nanoseconds lastActivity = 0;
};

namespace {

const char* reason(int status) {
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 505: return "HTTP Version Not Supported";
    }
    return "Error";
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Digits only, at most `digits` of them.
std::optional<std::uint64_t> number(std::string_view s, std::size_t digits) {
    // The limit keeps the value from overflowing: 18 digits stay below 10^18, which fits 64 bits.
    // The check of end turns down trailing text such as 12a; a sign or a space fails too.
    if (s.empty() || s.size() > digits) return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

// lwIP's callbacks, with its own signatures; `arg` is the server or a
// connection.
struct HttpCallbacks {
    // Null once close() or an abort has let go of the pcb, so the callbacks test it.
    static HttpServer::Connection* of(void* arg) { return static_cast<HttpServer::Connection*>(arg); }
    static HttpServer& owner(HttpServer::Connection* c) { return *c->server; }

    static err_t accept(void* arg, tcp_pcb* pcb, err_t err) {
        if (err != ERR_OK || !pcb) return ERR_VAL;
        auto& s = *static_cast<HttpServer*>(arg);
        if (s.connections_.size() >= s.limits_.connections) {
            ++s.stats_.refused;
            tcp_abort(pcb);
            // lwIP has to be told that the pcb is gone, or it would go on using freed memory.
            return ERR_ABRT;
        }
        s.accepted(pcb);
        return ERR_OK;
    }

    static err_t receive(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
        HttpServer::Connection* c = of(arg);
        if (!p) {
            // The client has closed its side: an answer under way still goes.
            if (c && c->state != HttpServer::Connection::State::Answering &&
                c->state != HttpServer::Connection::State::Page)
                owner(c).close(*c);
            return ERR_OK;
        }
        // The window is reopened and the pbuf freed before received() runs, since that may close
        // the connection and with it the pcb. All the data is taken here, so nothing needs to be
        // held back from the client.
        tcp_recved(pcb, p->tot_len);
        std::vector<std::uint8_t> bytes(p->tot_len);
        pbuf_copy_partial(p, bytes.data(), p->tot_len, 0);
        pbuf_free(p);
        if (c) owner(c).received(*c, bytes.data(), bytes.size());
        return ERR_OK;
    }

    static err_t sent(void* arg, tcp_pcb*, u16_t) {
        if (HttpServer::Connection* c = of(arg)) owner(c).pump(*c);
        return ERR_OK;
    }

    static void error(void* arg, err_t) {
        // lwIP has freed the pcb already.
        if (HttpServer::Connection* c = of(arg)) {
            c->pcb = nullptr;
            owner(c).drop(*c);
        }
    }

    static err_t poll(void* arg, tcp_pcb* pcb) {
        HttpServer::Connection* c = of(arg);
        if (!c) return ERR_OK;
        HttpServer& s = owner(c);
        if (c->state == HttpServer::Connection::State::Closing) {
            // Out of Closing for the retry; close() sets it again if tcp_close() fails once more,
            // and otherwise frees the connection.
            c->state = HttpServer::Connection::State::Answering;
            s.close(*c);
            return ERR_OK;
        }
        if (s.station_.machine().now() - c->lastActivity >= s.limits_.idle) {
            ++s.stats_.timedOut;
            // tcp_abort() calls the error callback; with a null argument that does nothing, and
            // the connection is dropped just once, below.
            tcp_arg(pcb, nullptr);
            tcp_abort(pcb);
            c->pcb = nullptr;
            s.drop(*c);
            return ERR_ABRT;
        }
        s.pump(*c);
        return ERR_OK;
    }
};

HttpServer::HttpServer(IpStation& station, std::uint16_t port, PageSource page, Limits limits)
    : station_(station), page_(std::move(page)), limits_(limits) {
    netif* nif = station.lwipInterface();
    if (!nif) throw std::logic_error(station.name() + ": HTTP before the station started");
    LwipStack::Entry entry;
    tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
    if (!pcb) throw std::runtime_error(station.name() + ": lwIP gave no TCP pcb");
    // Bound to the station's own interface and address, so that other stations can listen on the
    // same port.
    tcp_bind_netif(pcb, nif);
    const Ipv4Address& a = station.ip().address;
    ip_addr_t local;
    IP_ADDR4(&local, a[0], a[1], a[2], a[3]);
    if (tcp_bind(pcb, &local, port) != ERR_OK) {
        tcp_close(pcb);
        throw std::runtime_error(fmt::format("{}: lwIP would not bind TCP port {}", station.name(), port));
    }
    // On success tcp_listen() frees pcb and returns a new one; on failure pcb is still there and
    // has to be closed.
    listener_ = tcp_listen(pcb);
    if (!listener_) {
        tcp_close(pcb);
        throw std::runtime_error(fmt::format("{}: lwIP would not listen on TCP port {}", station.name(), port));
    }
    tcp_arg(listener_, this);
    tcp_accept(listener_, HttpCallbacks::accept);
}

HttpServer::~HttpServer() {
    // First of all, so that page callbacks still pending find the server gone and return.
    alive_.reset();
    LwipStack::Entry entry;
    tcp_close(listener_);
    while (!connections_.empty()) {
        Connection& c = *connections_.begin()->second;
        if (c.pcb) {
            tcp_arg(c.pcb, nullptr);
            // Frees the pcb without sending a reset. The argument was cleared because this too
            // calls the error callback.
            tcp_abandon(c.pcb, 0);
            c.pcb = nullptr;
        }
        drop(c);
    }
    // Connections closed earlier and still finishing (or in TIME-WAIT) go
    // too: the station's interface is about to go.
    const Ipv4Address& a = station_.ip().address;
    ip_addr_t local;
    IP_ADDR4(&local, a[0], a[1], a[2], a[3]);
    for (tcp_pcb** list : {&tcp_active_pcbs, &tcp_tw_pcbs}) {
        // Abandoning a pcb frees it and changes the list, so the search starts over from the head
        // after each one, until a pass finds none.
        for (bool found = true; found;) {
            found = false;
            for (tcp_pcb* p = *list; p; p = p->next) {
                if (ip_addr_cmp(&p->local_ip, &local)) {
                    tcp_arg(p, nullptr);
                    tcp_abandon(p, 0);
                    found = true;
                    break;
                }
            }
        }
    }
}

void HttpServer::accepted(tcp_pcb* pcb) {
    auto c = std::make_unique<Connection>();
    c->server = this;
    // Ids are not reused, so a late page cannot reach a newer connection.
    c->id = nextId_++;
    c->pcb = pcb;
    c->lastActivity = station_.machine().now();
    tcp_arg(pcb, c.get());
    tcp_recv(pcb, HttpCallbacks::receive);
    tcp_sent(pcb, HttpCallbacks::sent);
    tcp_err(pcb, HttpCallbacks::error);
    // Counted in lwIP's slow timer ticks: 2 is about a second at the default of half a second.
    tcp_poll(pcb, HttpCallbacks::poll, 2);
    connections_[c->id] = std::move(c);
    ++stats_.accepted;
    stats_.mostAtOnce = std::max(stats_.mostAtOnce, connections_.size());
}

void HttpServer::received(Connection& c, const std::uint8_t* data, std::size_t length) {
    using State = Connection::State;
    c.lastActivity = station_.machine().now();
    if (c.state == State::Head) {
        std::size_t before = c.head.size();
        // Keeps at most headerBytes + 4 bytes: with a limit of 8192 and 8000 held, up to 196 more
        // are taken. The inner min keeps the subtraction from going below zero.
        std::size_t take = std::min(length, limits_.headerBytes + 4 - std::min(before, limits_.headerBytes + 4));
        c.head.append(reinterpret_cast<const char*>(data), take);
        // The blank line may be split between two deliveries, so the search steps back three
        // bytes.
        std::size_t end = c.head.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
        if (end == std::string::npos || end + 4 > limits_.headerBytes) {
            if (c.head.size() > limits_.headerBytes) {
                bool lineEnded = c.head.find("\r\n") < limits_.headerBytes;
                answer(c, lineEnded ? 431 : 414, "text/plain", lineEnded ? "request headers too long\n" : "request line too long\n");
            }
            return;
        }
        // With 100 bytes held before and the blank line found at 118, 22 bytes of this data belong
        // to the head; the rest begins the body.
        std::size_t used = end + 4 - before;  // of this data
        c.head.resize(end + 4);
        // An answer may close the connection, and so free it.
        std::uint64_t id = c.id;
        request(c);
        auto it = connections_.find(id);
        if (it == connections_.end() || it->second->state != State::Body) return;
        data += used;
        length -= used;
    }
    if (c.state == State::Body) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, c.bodyLeft));
        c.crc = crc32Update(c.crc, data, n);
        c.bodyLeft -= n;
        stats_.bytesSunk += n;
        if (c.bodyLeft == 0)
            answer(c, 200, "text/plain", fmt::format("length {} crc32 {:08x}\n", c.bodyTotal, ~c.crc));
    }
}

void HttpServer::request(Connection& c) {
    std::string_view head(c.head);
    std::size_t lineEnd = head.find("\r\n");
    std::string_view line = head.substr(0, lineEnd);
    std::size_t sp1 = line.find(' ');
    // Exactly two spaces are allowed. GET /bytes/10 HTTP/1.1 has them at 3 and 13, so the target
    // is the 13 - 3 - 1 = 9 characters from 4.
    std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
        answer(c, 400, "text/plain", "malformed request line\n");
        return;
    }
    std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1),
                     version = line.substr(sp2 + 1);
    if (version.substr(0, 5) != "HTTP/") {
        answer(c, 400, "text/plain", "malformed request line\n");
        return;
    }
    if (version != "HTTP/1.1" && version != "HTTP/1.0") {
        answer(c, 505, "text/plain", "only HTTP/1.0 and HTTP/1.1\n");
        return;
    }
    std::optional<std::uint64_t> contentLength;
    bool chunked = false, expectContinue = false;
    // The head ends with an empty line, so the loop stops when at is two short of the end; with no
    // fields it does not run at all.
    for (std::size_t at = lineEnd + 2; at + 2 < head.size();) {
        std::size_t next = head.find("\r\n", at);
        std::string_view field = head.substr(at, next - at);
        at = next + 2;
        std::size_t colon = field.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            answer(c, 400, "text/plain", "malformed header field\n");
            return;
        }
        std::string_view name = field.substr(0, colon), value = trim(field.substr(colon + 1));
        if (equalsNoCase(name, "Content-Length")) {
            contentLength = number(value, 18);
            if (!contentLength) {
                answer(c, 400, "text/plain", "malformed Content-Length\n");
                return;
            }
        } else if (equalsNoCase(name, "Transfer-Encoding")) {
            chunked = true;
        } else if (equalsNoCase(name, "Expect")) {
            expectContinue = equalsNoCase(value, "100-continue");
        }
    }

    if (target == "/") {
        if (method != "GET") {
            answer(c, 405, "text/plain", "GET only\n");
            return;
        }
        c.state = Connection::State::Page;
        // The page may come long after this returns. The weak pointer tells if the server still
        // exists and the id if the connection does; a pointer or reference to it could be stale by
        // then.
        std::weak_ptr<bool> alive = alive_;
        std::uint64_t id = c.id;
        // Out of lwIP: the page's source asks the adapter.
        LwipStack::instance().after([this, alive, id] {
            if (alive.expired()) return;
            page_([this, alive, id](std::string html) {
                if (alive.expired()) return;
                auto it = connections_.find(id);
                if (it == connections_.end() || !it->second->pcb) return;
                LwipStack::Entry entry;
                answer(*it->second, 200, "text/html; charset=utf-8", std::move(html));
            });
        });
        return;
    }
    if (target.substr(0, 7) == "/bytes/") {
        if (method != "GET") {
            answer(c, 405, "text/plain", "GET only\n");
            return;
        }
        std::optional<std::uint64_t> n = number(target.substr(7), 10);
        if (!n) {
            answer(c, 400, "text/plain", "/bytes/N takes a whole number of bytes\n");
            return;
        }
        if (*n > limits_.generatedBytes) {
            answer(c, 413, "text/plain", fmt::format("at most {} bytes\n", limits_.generatedBytes));
            return;
        }
        answer(c, 200, "application/octet-stream", "", *n);
        return;
    }
    if (target == "/sink") {
        if (method != "POST") {
            answer(c, 405, "text/plain", "POST only\n");
            return;
        }
        if (chunked || !contentLength) {
            answer(c, 411, "text/plain", "a body with a Content-Length\n");
            return;
        }
        c.state = Connection::State::Body;
        c.bodyLeft = c.bodyTotal = *contentLength;
        // No more data would arrive to set off the answer, so it is given now.
        if (c.bodyLeft == 0) {
            answer(c, 200, "text/plain", fmt::format("length 0 crc32 {:08x}\n", ~c.crc));
            return;
        }
        if (expectContinue) {
            // The client may hold its body back until it sees this. The state is Body, so pump()
            // sends it without closing.
            c.out += "HTTP/1.1 100 Continue\r\n\r\n";
            pump(c);
        }
        return;
    }
    answer(c, 404, "text/plain", "not here: try /, /bytes/N or POST /sink\n");
}

// Appends to out, which may still hold a 100 Continue. The body's bytes are counted here and
// generated ones in pump(); heads are not counted. The connection may be gone on return.
void HttpServer::answer(Connection& c, int status, const std::string& type, std::string body, std::uint64_t generated) {
    c.state = Connection::State::Answering;
    ++stats_.requests;
    if (status >= 400) ++stats_.errors;
    stats_.bytesSent += body.size();
    c.out += fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", status,
                         reason(status), type, body.size() + generated);
    c.out += body;
    c.generatedAt = 0;
    c.generatedEnd = generated;
    pump(c);
}

void HttpServer::pump(Connection& c) {
    if (!c.pcb || c.state == Connection::State::Closing) return;
    // One buffer does for all connections, as TCP_WRITE_FLAG_COPY makes lwIP copy the data before
    // tcp_write() returns.
    static std::array<std::uint8_t, 16384> scratch;
    for (;;) {
        std::size_t room = tcp_sndbuf(c.pcb);
        if (room == 0 || tcp_sndqueuelen(c.pcb) >= TCP_SND_QUEUELEN - 1) break;
        if (c.outAt < c.out.size()) {
            auto n = static_cast<u16_t>(std::min(room, c.out.size() - c.outAt));
            // On failure outAt stays put, and a later sent or poll callback takes up from there.
            if (tcp_write(c.pcb, c.out.data() + c.outAt, n, TCP_WRITE_FLAG_COPY) != ERR_OK) break;
            c.outAt += n;
            if (c.outAt == c.out.size()) {
                c.out.clear();
                c.outAt = 0;
            }
        } else if (c.generatedAt < c.generatedEnd) {
            auto n = static_cast<u16_t>(std::min<std::uint64_t>({room, scratch.size(), c.generatedEnd - c.generatedAt}));
            for (u16_t i = 0; i < n; ++i) scratch[i] = generatedByte(c.generatedAt + i);
            if (tcp_write(c.pcb, scratch.data(), n, TCP_WRITE_FLAG_COPY) != ERR_OK) break;
            c.generatedAt += n;
            stats_.bytesSent += n;
        } else {
            break;
        }
    }
    tcp_output(c.pcb);
    // All data is with TCP now, and tcp_close() still delivers what is queued. In the other states
    // an empty out does not mean that the answer is done.
    if (c.state == Connection::State::Answering && c.out.empty() && c.generatedAt == c.generatedEnd) close(c);
}

void HttpServer::close(Connection& c) {
    if (c.pcb) {
        // lwIP may free the pcb in tcp_close: it is let go first.
        tcp_arg(c.pcb, nullptr);
        tcp_recv(c.pcb, nullptr);
        tcp_sent(c.pcb, nullptr);
        tcp_err(c.pcb, nullptr);
        tcp_poll(c.pcb, nullptr, 0);
        if (tcp_close(c.pcb) != ERR_OK) {
            // lwIP was short of memory: the poll tries again.
            c.state = Connection::State::Closing;
            // Only the callbacks that the retry and a lost pcb need come back; nothing is left to
            // read or send.
            tcp_arg(c.pcb, &c);
            tcp_err(c.pcb, HttpCallbacks::error);
            tcp_poll(c.pcb, HttpCallbacks::poll, 2);
            return;
        }
        c.pcb = nullptr;
    }
    drop(c);
}

// Destroys c; the caller must not touch it afterwards.
void HttpServer::drop(Connection& c) { connections_.erase(c.id); }

}  // namespace pcether::sim
