#pragma once
// One connection of the REST server: its head, its body or upload, the
// hand-off of its request and its answer in pieces, under the server's budgets.
// Reading and the budgets are in WebConnection.cpp, sending the answer in
// WebConnectionAnswer.cpp.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "web/WebServerNet.h"

namespace korvan::web {

constexpr std::size_t kMaxDrainBytes = 8 * 1024 * 1024;
// What a connection's read buffer may hold beyond the head limit: bodies pass
// through it into their parser, so only a chunk line or a chunked body's
// trailer has to fit whole. A trailer that does not fit ends the connection.
constexpr std::size_t kReadSlackBytes = 16 * 1024;
// A request body, and an answer, must keep moving at this rate on average
// once it has had the grace period; below it the connection is closed. A
// browser on a weak Wi-Fi link (1 Mbit/s) still moves each of its six
// connections at 20 KiB/s, and a wired client a hundred times that; a 32 MiB
// upload may still take half an hour, the 86 KB API document has 15 s and
// the Swagger UI's largest file (1.8 MB) two minutes. A client
// that takes or sends a byte now and then holds its connection, and its
// share of the budget, for the grace period and no longer.
constexpr std::uint64_t kMinClientBytesPerSecond = 16 * 1024;
// What request bodies and answers in flight may hold together is the
// server's answerMemoryBytes. An answer up to kLargeAnswerBytes always goes:
// the few bytes of a state change are never turned into a refusal after the
// change was made. An answer counts for at most half the budget, however
// large: one whole trail that its client does not read leaves the rest to
// everybody else, and a second such answer waits for it.
constexpr std::size_t kLargeAnswerBytes = 1024 * 1024;
// What of an answer may wait in the socket's queue unsent: the rest waits in
// the program, where the budget counts it and its holder can give it up, and
// what the queue holds is not taken for the client's progress.
constexpr int kUnsentInSocketBytes = 16 * 1024;
// What upload bodies in flight may hold on disk together (each counted at
// its announced size, or its route's limit), and the share of it for routes
// anyone may call: clients that stall halfway cannot fill the medium.
constexpr std::uint64_t kUploadDiskBudgetBytes = 256ULL * 1024 * 1024;
constexpr std::uint64_t kOpenUploadDiskBudgetBytes = 64ULL * 1024 * 1024;
// One host's part of the open routes' share: room for the largest signed file.
constexpr std::uint64_t kOpenUploadHostShareBytes = kOpenUploadDiskBudgetBytes / 2;
// An upload to an open route must come whole within the grace period plus
// its announced size at this rate (2 Mbit/s, which any LAN and a weak Wi-Fi
// link give): a client that trickles just above the lowest rate cannot hold
// the open routes' share for half an hour.
constexpr std::uint64_t kOpenUploadBytesPerSecond = 256 * 1024;
constexpr const char* kLateUpload = "Web server closes an open upload that did not come in the time its size allows";
// The most of an answer the thread that has it hands the socket itself: an
// audit page leaves whole without waiting for a network thread to wake (on
// the instrument that wake-up costs more than copying the page), and the copy
// that thread pays stays bounded for a whole trail; the rest of a larger
// answer follows from a network thread.
constexpr std::size_t kSendNowBytes = 256 * 1024;

class Connection : public std::enable_shared_from_this<Connection> {
public:
    // peer: the address the acceptor counted this connection for.
    Connection(tcp::socket socket, WebServer::Impl& server, std::string peer) :
        stream_(std::move(socket)),
        pipeline_(server.pipeline),
        liveness_(server.liveness),
        counter_(server.connections),
        limits_(server.limits),
        peers_(server.peers),
        openUploadHosts_(server.openUploadHosts),
        refusals_(server.refusals),
        door_(server.door),
        inFlight_(server.inFlight),
        uploadDisk_(server.uploadDisk),
        openUploadDisk_(server.openUploadDisk),
        remoteAddress_(std::move(peer))
    {
        ++counter_;
        buffer_.max_size(limits_.headerBytes + kReadSlackBytes);
    }
    ~Connection()
    {
        if (!uploadPath_.empty()) {
            ::unlink(uploadPath_.c_str());
        }
        ReleaseCharge();
        ReleaseDisk();
        door_->Remove(this);
        ReleasePeer();
        --counter_;
    }

    // initial: what the door already read of the first request.
    void Start(const std::string& initial, std::string login);

private:
    // An answer on its way out (defined below).
    struct Outgoing;

    // afterAnswer: on a connection kept after an answer, which until bytes of
    // a next request come is between requests (DoorPlaces::MakeMemoryRoom).
    void ReadHead(bool afterAnswer = false);

    // A head must come whole within the idle time. One timer per connection
    // watches that, and wakes at most once an idle time: a kept connection's
    // requests move the deadline on and cost no timer of their own.
    void WatchIdle();

    // What closes this connection when it is the one to give way. It is told
    // so from another connection's thread, and may have moved on by the time
    // it hears: a connection whose request has reached its work since then
    // serves it (the work may change the instrument, and its answer may be
    // leaving from the loop's thread through this very socket); one told to
    // give the room of its body closes only while it still waits for it.
    DoorPlaces::Evict GiveWay();

    // Closed while its read had already brought bytes (it gave way): what
    // they hold is not served.
    bool Closed() const { return !stream_.socket().is_open(); }

    // The connection no longer waits: a word to give way that was meant for
    // its wait finds it gone.
    void StopWaiting();

    void Refused(const std::string& reason);

    // The head is parsed from the read buffer here rather than by the
    // library's read, so that its raw lines can be looked at before they are
    // consumed: the parser joins a folded line to the field before it, which
    // would let a field hide in another one.
    void ParseHead();

    // A line of the head that starts with a space or a tab continues the
    // line before it (the obsolete folding of HTTP/1.0): refused.
    static bool HasFoldedLine(const asio::const_buffer& bytes, std::size_t headSize);

    void OnHead(beast::error_code error, std::size_t);

    // A body may take as long as it keeps coming: each read must bring
    // something within the idle time, and once the body has had its grace
    // period it must have averaged kMinClientBytesPerSecond, so that a
    // client that trickles a byte now and then holds neither its connection
    // nor its budget for long. No deadline covers the whole body, but for an
    // upload to an open route, which anybody may start: it must come whole
    // within the grace period plus its size at kOpenUploadBytesPerSecond. While
    // it waits for more, the connection may give way to a new one.
    void ReadBody();

    void ReadBodySome();

    void OnBodySome(beast::error_code error, std::size_t count);

    // An upload goes to its own file as it arrives, not into memory: a client
    // that stalls halfway holds a file, and a connection that ends before the
    // whole body came removes it.
    bool StartUpload();

    void OnUpload(beast::error_code error, std::size_t);

    void OnBody(beast::error_code error, std::size_t);

    void Dispatch(std::string body, std::string storedFile);

    void Send(OutgoingResponsePtr response);

    // Sends the answer from the thread that has it, mostly the main loop: what
    // the socket takes at once, without waiting, up to kSendNowBytes, goes
    // right there, and the rest and all that follows on this connection on its
    // strand. That saves the
    // answer a wait for a network thread. Runs while the answer is counted as
    // being handed over (the server waits for it before it tears down its
    // network side) and the connection has no operation pending: nothing else
    // uses the socket.
    // Head and body leave in one call: a head sent alone would put the body
    // behind a network thread's wake-up, and on a kept connection behind the
    // client's delayed acknowledgement.
    void SendNow(OutgoingResponsePtr response);

    // Hands the socket what it takes at once, up to kSendNowBytes. A client
    // may ask its next request on a new connection the moment this answer
    // is whole (a login's next step), and on a busy machine this
    // connection's thread learns that it has left a while later: an answer
    // that is to leave whole here, with nothing of a next request come, is
    // between requests from before its bytes leave and weighs for nobody
    // in the memory budget (DoorPlaces::MakeMemoryRoom). One the socket did
    // not take whole is an answer on its way again.
    void SendAtOnce(Outgoing& out, bool close, beast::error_code& error);

    // The connection's request has its answer: it no longer keeps its place
    // as one at its work.
    void Answering();

    // Sends what is left of an answer. The answer may take as long as it
    // keeps leaving at a client's rate: a watch looks at what leaves the
    // socket's send queue (what the client has taken; a large queue on a
    // slow link takes long to empty), see AnswerTooSlow. What the socket
    // takes at once leaves right away, as the bare system call: most answers
    // are small and leave whole, with no operation of the network library, no
    // watch and no timer.
    void WriteRest(std::shared_ptr<Outgoing> out, bool close);

    // A body made as it is sent: its next part takes the place of the one
    // that has left, and the connection holds that part alone. A part that
    // cannot be made cuts the answer off: the connection is reset, not
    // ended, so that the client cannot take what came for the whole answer.
    bool TakeNextPart(Outgoing& out);

    // What the socket's queue holds that the client has not acknowledged yet.
    int Queued();

    // What the client has taken of the answer (handed to the socket and no
    // longer in its send queue) counts as the connection's progress.
    std::uint64_t Credit(Outgoing& out, int queued);

    // An answer's least rate: the route's own where it sets one.
    static std::uint64_t MinRate(const Response& response);

    // An answer must have left at its least rate on average once it has had
    // the grace period, and its whole time is so bounded by its size;
    // nothing may leave for the idle time at any point.
    bool AnswerTooSlow(const Outgoing& out, std::uint64_t left, std::chrono::steady_clock::time_point now,
                       std::chrono::steady_clock::time_point lastProgress);

    void WatchSend(std::shared_ptr<Outgoing> out, int lastQueued, std::uint64_t lastSent,
                   std::chrono::steady_clock::time_point lastProgress);

    // Requests and answers in flight hold memory together: a body being read
    // counts at its route's limit, an answer at its size until it is sent.
    // Beyond the budget a new request is refused for a moment, and so is a
    // large answer while others are in flight, rather than the process
    // running out of memory for clients that do not read.
    //
    // Holders of the budget give up what they hold for this connection's
    // need of bytes beyond it, the heaviest first (DoorPlaces::MakeMemoryRoom);
    // a login beyond its share weighs with what it keeps.
    bool MemoryRoom(std::size_t excess);

    // The one place where what this connection holds of the memory budget is
    // set: the body it reads, the answer it sends, or the part of an answer
    // made as it is sent that it has at hand. The door sees it as the
    // connection's weight.
    void Hold(std::size_t bytes);

    void Charge(std::size_t bytes) { Hold(charged_ + bytes); }

    void ReleaseCharge() { Hold(0); }

    OutgoingResponsePtr Budgeted(OutgoingResponsePtr response);

    // Takes the upload's room on disk from both budgets, or neither.
    bool ChargeDisk(std::uint64_t bytes, bool open);

    void ReleaseDisk();

    void Answered(const std::shared_ptr<Outgoing>& out, bool close);

    struct Outgoing {
        Outgoing(WireAnswer answer, std::uint64_t leastRate) : wire(std::move(answer)), minRate(leastRate) {}
        WireAnswer wire;
        // The rate it must average after the grace period.
        std::uint64_t minRate;
        std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
        // What of it has counted as the connection's progress.
        std::uint64_t credited = 0;
        bool watched = false;
        bool finished = false;
    };

    // After a last answer: stop sending, then read and drop what the client is
    // still sending for a moment, so that closing does not reset the
    // connection before the client has read the answer. A client that closes
    // meanwhile ends it at once.
    void Linger(const std::shared_ptr<Outgoing>& out);

    // The last bytes of an answer may still wait in the socket's send queue
    // (a slow link): the moment of lingering starts once they have left, and
    // they leave under the answer's rule (AnswerTooSlow). The moment has a
    // timer of its own: a time limit of the stream set while the drain's read
    // waits would not apply to that read.
    void AwaitSent(std::shared_ptr<Outgoing> out, int lastQueued, std::chrono::steady_clock::time_point lastProgress);

    void DrainSome(std::size_t drained);

    // The peer's share counts connections still open: one it has closed no
    // longer counts, though a timer may keep this object a moment longer.
    void ReleasePeer();

    // Ends the connection at once, with a reset: what was sent of an answer
    // cut off is not taken for the whole by a client that reads to the end.
    void Reset();

    void Close();

    beast::tcp_stream stream_;
    // Watches that a head comes within the idle time (WatchIdle).
    asio::steady_timer idle_{stream_.get_executor()};
    std::chrono::steady_clock::time_point headDeadline_;
    bool idleArmed_ = false;
    bool awaitingHead_ = false;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::empty_body>> head_;
    std::optional<http::request_parser<http::string_body>> body_;
    std::optional<http::request_parser<http::file_body>> upload_;
    std::string uploadPath_;  // while the upload is read
    std::chrono::steady_clock::time_point bodyStarted_;
    // An open route's upload must have come whole by then.
    std::optional<std::chrono::steady_clock::time_point> bodyDeadline_;
    bool openUpload_ = false;
    std::uint64_t bodyBytes_ = 0;
    std::optional<http::request<http::string_body>> request_;
    std::optional<Pipeline::Routed> routed_;
    std::shared_ptr<Pipeline> pipeline_;
    std::shared_ptr<Liveness> liveness_;
    std::atomic<std::size_t>& counter_;
    WebServer::Limits limits_;
    std::shared_ptr<HostShares> peers_;
    std::shared_ptr<HostShares> openUploadHosts_;
    std::shared_ptr<kesto::RefusalLog> refusals_;
    std::shared_ptr<DoorPlaces> door_;
    DoorPlaces::Progress progress_;
    std::atomic<std::size_t>& inFlight_;
    std::atomic<std::uint64_t>& uploadDisk_;
    std::atomic<std::uint64_t>& openUploadDisk_;
    std::uint64_t diskCharged_ = 0;
    bool diskChargedOpen_ = false;
    std::size_t charged_ = 0;
    std::string remoteAddress_;
    // The login the door counts this connection for (DoorPlaces::Carry).
    std::string carried_;
    bool peerCounted_ = true;
    bool keepAlive_ = true;
    // The request is at its work (set and read on the connection's strand).
    bool atWork_ = false;
    // Its answer's first bytes leave from the thread that has the answer
    // (set there, ended on the strand); one told to give way meanwhile closes
    // once they have left (on the strand).
    std::atomic<bool> answerLeaving_{false};
    bool closeOnceSent_ = false;
    // Counts the ends of this connection's waits (for a head or for more of a
    // body); a word to give way names the wait it was meant for.
    std::uint64_t waits_ = 0;
};

}  // namespace korvan::web
