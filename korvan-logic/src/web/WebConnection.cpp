// One connection of the REST server: its head, its body or upload, the
// hand-off of its request and its answer in pieces, under the server's budgets.
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "kesto-utils/Log.h"
#include "kesto-utils/RefusalLog.h"
#include "korvan-logic/web/WebSocketChannel.h"
#include "web/WebServerNet.h"

namespace korvan::web {

namespace {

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
    void Start(const std::string& initial, std::string login)
    {
        carried_ = login;
        const int unsent = kUnsentInSocketBytes;
        ::setsockopt(stream_.socket().native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof unsent);
        door_->Add(this, {HostGroup(remoteAddress_), remoteAddress_}, GiveWay(), progress_, std::move(login));
        if (!initial.empty()) {
            buffer_.commit(asio::buffer_copy(buffer_.prepare(initial.size()), asio::buffer(initial)));
            progress_.Moved(initial.size());
        }
        ReadHead();
    }

private:
    // An answer on its way out (defined below).
    struct Outgoing;

    // afterAnswer: on a connection kept after an answer, which until bytes of
    // a next request come is between requests (DoorPlaces::MakeMemoryRoom).
    void ReadHead(bool afterAnswer = false)
    {
        head_.emplace();
        head_->header_limit(static_cast<std::uint32_t>(limits_.headerBytes));
        head_->eager(false);
        // The route decides the body limit, once the head is read.
        head_->body_limit(boost::none);
        headDeadline_ = std::chrono::steady_clock::now() + limits_.idleTime;
        awaitingHead_ = true;
        if (!idleArmed_) {
            WatchIdle();
        }
        progress_.Enter(DoorPlaces::Phase::kHead, waits_);
        progress_.BetweenRequests(afterAnswer && buffer_.size() == 0);
        ParseHead();
    }

    // A head must come whole within the idle time. One timer per connection
    // watches that, and wakes at most once an idle time: a kept connection's
    // requests move the deadline on and cost no timer of their own.
    void WatchIdle()
    {
        idleArmed_ = true;
        idle_.expires_at(headDeadline_);
        idle_.async_wait([weak = weak_from_this()](beast::error_code error) {
            const auto self = weak.lock();
            if (!self) {
                return;
            }
            self->idleArmed_ = false;
            if (error || !self->awaitingHead_) {
                return;
            }
            if (std::chrono::steady_clock::now() >= self->headDeadline_) {
                return self->Close();
            }
            self->WatchIdle();
        });
    }

    // What closes this connection when it is the one to give way. It is told
    // so from another connection's thread, and may have moved on by the time
    // it hears: a connection whose request has reached its work since then
    // serves it (the work may change the instrument, and its answer may be
    // leaving from the loop's thread through this very socket); one told to
    // give the room of its body closes only while it still waits for it.
    DoorPlaces::Evict GiveWay()
    {
        return [weak = weak_from_this(), executor = stream_.get_executor()](std::optional<std::uint64_t> wait) {
            asio::post(executor, [weak, wait] {
                const auto self = weak.lock();
                if (!self) {
                    return;
                }
                if (!wait && self->atWork_ && self->answerLeaving_) {
                    self->closeOnceSent_ = true;
                    return;
                }
                if (wait ? self->waits_ == *wait : !self->atWork_) {
                    LOG(DEBUG) << "Web server closes a connection of " << self->remoteAddress_ << " for a new one";
                    self->Close();
                }
            });
        };
    }

    // Closed while its read had already brought bytes (it gave way): what
    // they hold is not served.
    bool Closed() const { return !stream_.socket().is_open(); }

    // The connection no longer waits: a word to give way that was meant for
    // its wait finds it gone.
    void StopWaiting()
    {
        ++waits_;
    }

    void Refused(const std::string& reason)
    {
        if (const auto line = refusals_->Note(reason, remoteAddress_)) {
            LOG(WARNING) << *line;
        }
    }

    // The head is parsed from the read buffer here rather than by the
    // library's read, so that its raw lines can be looked at before they are
    // consumed: the parser joins a folded line to the field before it, which
    // would let a field hide in another one.
    void ParseHead()
    {
        if (buffer_.size() > 0) {
            beast::error_code error;
            const auto used = head_->put(buffer_.data(), error);
            if (error != http::error::need_more) {
                const bool folded = !error && HasFoldedLine(buffer_.data(), used);
                buffer_.consume(used);
                if (folded) {
                    return Send(Response::Error(400, "Invalid request headers"));
                }
                return OnHead(error, used);
            }
            buffer_.consume(used);
        }
        const auto room = std::min<std::size_t>(16384, buffer_.max_size() - buffer_.size());
        if (room == 0) {
            return OnHead(http::error::header_limit, 0);
        }
        // The socket's own read: the head's time limit is the idle watch's.
        stream_.socket().async_read_some(buffer_.prepare(room), [self = shared_from_this()](beast::error_code error,
                                                                                             std::size_t count) {
            self->buffer_.commit(count);
            self->progress_.Moved(count);
            if (count > 0) {
                self->progress_.BetweenRequests(false);
            }
            if (!error && self->Closed()) {
                error = asio::error::operation_aborted;
            }
            if (error == asio::error::eof) {
                error = self->head_->got_some() || self->buffer_.size() > 0 ? http::error::partial_message
                                                                             : http::error::end_of_stream;
            }
            if (error) {
                return self->OnHead(error, 0);
            }
            self->ParseHead();
        });
    }

    // A line of the head that starts with a space or a tab continues the
    // line before it (the obsolete folding of HTTP/1.0): refused.
    static bool HasFoldedLine(const asio::const_buffer& bytes, std::size_t headSize)
    {
        const std::string_view head(static_cast<const char*>(bytes.data()), std::min(headSize, bytes.size()));
        for (auto at = head.find('\n'); at != std::string_view::npos && at + 1 < head.size();
             at = head.find('\n', at + 1)) {
            if (head[at + 1] == ' ' || head[at + 1] == '\t') {
                return true;
            }
        }
        return false;
    }

    void OnHead(beast::error_code error, std::size_t)
    {
        awaitingHead_ = false;
        StopWaiting();
        if (error == http::error::header_limit) {
            // The client learns why; the rest of its head is read and dropped
            // while the answer leaves.
            Refused("Web server refuses a request head over its size");
            keepAlive_ = false;
            return Send(Response::Error(431, "Request Header Fields Too Large"));
        }
        if (error) {
            if (error != http::error::end_of_stream && error != beast::error::timeout &&
                error != asio::error::operation_aborted && error != asio::error::connection_reset &&
                error != asio::error::eof) {
                return Send(Response::Error(400, "Invalid request headers"));
            }
            return Close();
        }
        keepAlive_ = head_->get().keep_alive();
        auto routed = pipeline_->Route(ToHead(*head_, remoteAddress_));
        // The door's standing is the login this request carries, none when it
        // names none or its login has ended.
        const bool loggedIn = routed.request && pipeline_->IsLoggedIn(routed.request->session.token);
        if (std::string login = loggedIn ? routed.request->session.token : std::string(); login != carried_) {
            carried_ = login;
            door_->Carry(this, std::move(login));
        }
        if (routed.answer) {
            return Send(std::move(routed.answer));
        }
        // The memory budget is shared like the door's places: beyond it the
        // heaviest holder gives way to a request from elsewhere, or a stalled
        // body gives its room; the request of a logged-in session whose
        // login holds less than its share, and a logout, are never refused
        // for it.
        const bool neverRefused = routed.request && pipeline_->Table()[routed.row].handOff.neverRefused;
        // In flight is read once: read again, it may have fallen below the
        // budget meanwhile, and the need beyond it would wrap round to all
        // the memory there is (every holder heavier than this one told to go).
        const std::size_t inFlight = inFlight_.load();
        const std::size_t budget = limits_.answerMemoryBytes;
        if (inFlight > budget && !neverRefused && !(loggedIn && door_->LoginHasMemoryRoom(carried_)) &&
            !MemoryRoom(inFlight - budget) && !door_->EvictStalledBody()) {
            Refused("Web server refuses a request: requests and answers in flight hold the memory budget");
            return Send(Response::Error(503, "Service Unavailable"));
        }
        routed_ = std::move(routed);
        const bool proceedFirst = beast::iequals(head_->get()[http::field::expect], "100-continue");
        if (pipeline_->TakesUpload(*routed_)) {
            const std::uint64_t room = std::min<std::uint64_t>(head_->content_length().value_or(routed_->bodyLimit),
                                                               routed_->bodyLimit);
            openUpload_ = pipeline_->Table()[routed_->row].auth == Auth::kOpen;
            if (!ChargeDisk(room, openUpload_)) {
                Refused("Web server refuses an upload: uploads in flight hold their share of the disk");
                routed_.reset();
                return Send(Response::Error(503, "Service Unavailable"));
            }
            if (!StartUpload()) {
                return Send(Response::Error(500, "Cannot store the upload"));
            }
        } else {
            body_.emplace(std::move(*head_));
            body_->body_limit(routed_->bodyLimit);
            const std::uint64_t announced = body_->content_length().value_or(routed_->bodyLimit);
            Charge(body_->is_done() ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(announced, routed_->bodyLimit)));
        }
        head_.reset();
        const bool bodyToCome = !(upload_ ? upload_->is_done() : body_->is_done());
        if (bodyToCome) {
            // From here it waits for its body, and may give way like one waiting for its head.
            progress_.Enter(DoorPlaces::Phase::kBody, waits_, !upload_);
        }
        if (proceedFirst && bodyToCome) {
            auto self = shared_from_this();
            auto proceed = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
            stream_.expires_after(limits_.idleTime);
            http::async_write(stream_, *proceed, [self, proceed](beast::error_code writeError, std::size_t) {
                if (writeError) {
                    return self->Close();
                }
                self->ReadBody();
            });
            return;
        }
        ReadBody();
    }

    // A body may take as long as it keeps coming: each read must bring
    // something within the idle time, and once the body has had its grace
    // period it must have averaged kMinClientBytesPerSecond, so that a
    // client that trickles a byte now and then holds neither its connection
    // nor its budget for long. No deadline covers the whole body, but for an
    // upload to an open route, which anybody may start: it must come whole
    // within the grace period plus its size at kOpenUploadBytesPerSecond. While
    // it waits for more, the connection may give way to a new one.
    void ReadBody()
    {
        bodyStarted_ = std::chrono::steady_clock::now();
        bodyBytes_ = 0;
        bodyDeadline_.reset();
        if (upload_ && openUpload_) {
            bodyDeadline_ = bodyStarted_ + limits_.bodyGrace +
                            std::chrono::seconds(diskCharged_ / kOpenUploadBytesPerSecond);
        }
        ReadBodySome();
    }

    void ReadBodySome()
    {
        if (upload_ ? upload_->is_done() : body_->is_done()) {
            return upload_ ? OnUpload({}, 0) : OnBody({}, 0);
        }
        const auto idleEnd = std::chrono::steady_clock::now() + limits_.idleTime;
        stream_.expires_at(bodyDeadline_ ? std::min(idleEnd, *bodyDeadline_) : idleEnd);
        auto handler = beast::bind_front_handler(&Connection::OnBodySome, shared_from_this());
        if (upload_) {
            return http::async_read_some(stream_, buffer_, *upload_, std::move(handler));
        }
        http::async_read_some(stream_, buffer_, *body_, std::move(handler));
    }

    void OnBodySome(beast::error_code error, std::size_t count)
    {
        if (!error && Closed()) {
            error = asio::error::operation_aborted;
        }
        bodyBytes_ += count;
        const bool done = upload_ ? upload_->is_done() : body_->is_done();
        const auto now = std::chrono::steady_clock::now();
        const bool late = bodyDeadline_ && now >= *bodyDeadline_;
        if (error || done) {
            if (error == beast::error::timeout && late) {
                Refused(kLateUpload);
            }
            return upload_ ? OnUpload(error, 0) : OnBody(error, 0);
        }
        if (count > 0) {
            progress_.Moved(count);
        }
        const auto elapsed = now - bodyStarted_;
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
        if (elapsed > limits_.bodyGrace && bodyBytes_ < kMinClientBytesPerSecond * static_cast<std::uint64_t>(seconds)) {
            Refused("Web server closes a connection whose body comes too slowly");
            return upload_ ? OnUpload(beast::error::timeout, 0) : OnBody(beast::error::timeout, 0);
        }
        if (late) {
            Refused(kLateUpload);
            return OnUpload(beast::error::timeout, 0);
        }
        ReadBodySome();
    }

    // An upload goes to its own file as it arrives, not into memory: a client
    // that stalls halfway holds a file, and a connection that ends before the
    // whole body came removes it.
    bool StartUpload()
    {
        auto file = pipeline_->CreateUploadFile();
        if (!file) {
            return false;
        }
        uploadPath_ = std::move(file->first);
        upload_.emplace(std::move(*head_));
        upload_->body_limit(routed_->bodyLimit);
        beast::file_posix target;
        target.native_handle(file->second);
        beast::error_code error;
        upload_->get().body().reset(std::move(target), error);
        return !error;
    }

    void OnUpload(beast::error_code error, std::size_t)
    {
        StopWaiting();
        auto& file = upload_->get().body().file();
        const bool stored = !error && ::fsync(file.native_handle()) == 0;
        beast::error_code ignored;
        file.close(ignored);
        upload_.reset();
        if (error || !stored) {
            ::unlink(std::exchange(uploadPath_, std::string()).c_str());
        }
        if (error == http::error::body_limit) {
            return Send(Response::Error(413, "Request body too large"));
        }
        if (error) {
            return Close();
        }
        if (!stored) {
            return Send(Response::Error(500, "Cannot store the upload"));
        }
        Dispatch(std::string(), std::exchange(uploadPath_, std::string()));
    }

    void OnBody(beast::error_code error, std::size_t)
    {
        StopWaiting();
        if (error == http::error::body_limit) {
            return Send(Response::Error(413, "Request body too large"));
        }
        if (error) {
            return Close();
        }
        auto message = body_->release();
        std::string body = std::move(message.body());
        message.body().clear();
        // Kept for a WebSocket handshake, which needs the request's head.
        request_ = std::move(message);
        body_.reset();
        Dispatch(std::move(body), std::string());
    }

    void Dispatch(std::string body, std::string storedFile)
    {
        // The work may take its time: no idle limit while it runs.
        stream_.expires_never();
        atWork_ = true;
        progress_.Enter(DoorPlaces::Phase::kWork);
        auto routed = std::move(*routed_);
        routed_.reset();
        {
            const std::lock_guard<std::mutex> lock(liveness_->mutex);
            liveness_->awaiting[this] = shared_from_this();
        }
        pipeline_->Handle(std::move(routed), std::move(body),
                          [key = static_cast<const void*>(this), liveness = liveness_](OutgoingResponsePtr response) {
                              std::unique_lock<std::mutex> lock(liveness->mutex);
                              const auto found = liveness->awaiting.find(key);
                              if (!liveness->alive || found == liveness->awaiting.end()) {
                                  lock.unlock();
                                  if (response && response->webSocket) {
                                      response->webSocket->OnClosed("connection gone");
                                  }
                                  return;
                              }
                              const auto self = std::static_pointer_cast<Connection>(found->second);
                              liveness->awaiting.erase(found);
                              // A single answer starts at once from the loop; while other answers
                              // are due, the loop hands the sending to the network threads and
                              // goes on.
                              // An answer made as it is sent reads its parts on the
                              // connection's own thread, never on the loop.
                              const bool now = response && !response->webSocket && !response->source &&
                                               liveness->awaiting.empty();
                              // The send and the hand-over happen outside the lock, which every
                              // new request on the network threads takes: they do not wait for
                              // this answer's system call.
                              ++liveness->handing;
                              lock.unlock();
                              struct Handed {
                                  Liveness& liveness;
                                  ~Handed() { --liveness.handing; }
                              } handed{*liveness};
                              if (now) {
                                  return self->SendNow(std::move(response));
                              }
                              asio::post(self->stream_.get_executor(),
                                         [self, response = std::move(response)]() mutable {
                                             self->Send(std::move(response));
                                         });
                          },
                          std::move(storedFile));
    }

    void Send(OutgoingResponsePtr response)
    {
        if (!response) {
            response = Response::Empty(500);
        }
        Answering();
        response = Budgeted(std::move(response));
        if (response->status == 101 && response->webSocket && request_) {
            StartWebSocketSession(std::move(stream_), std::move(response->webSocket), remoteAddress_,
                                  std::move(*request_));
            return;
        }
        if (response->webSocket) {
            // Not upgraded after all: the channel learns that no socket comes.
            response->webSocket->OnClosed("not upgraded");
            response->webSocket.reset();
        }
        const bool close = response->closeConnection || !keepAlive_;
        WriteRest(std::make_shared<Outgoing>(ToWire(*response, !close), MinRate(*response)), close);
    }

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
    void SendNow(OutgoingResponsePtr response)
    {
        response = Budgeted(std::move(response));
        const bool close = response->closeConnection || !keepAlive_;
        auto out = std::make_shared<Outgoing>(ToWire(*response, !close), MinRate(*response));
        // The request is no longer at its work from before its answer's first
        // bytes leave: a client that holds them finds its connection counted
        // as answering, also where this thread is held up after the send (on
        // a busy machine a newcomer could meanwhile take the place of a
        // connection that was never at work). One told to give way meanwhile
        // closes once the send is over: this thread writes to the socket.
        answerLeaving_ = true;
        progress_.Enter(DoorPlaces::Phase::kAnswer);
        beast::error_code error;
        SendWithoutWaiting(stream_.socket().native_handle(), out->wire, kSendNowBytes, error);
        asio::post(stream_.get_executor(), [self = shared_from_this(), out, close, failed = error.failed()] {
            self->atWork_ = false;
            self->answerLeaving_ = false;
            if (failed || std::exchange(self->closeOnceSent_, false)) {
                return self->Close();
            }
            self->WriteRest(out, close);
        });
    }

    // The connection's request has its answer: it no longer keeps its place
    // as one at its work.
    void Answering()
    {
        if (std::exchange(atWork_, false)) {
            progress_.Enter(DoorPlaces::Phase::kAnswer);
        }
    }

    // Sends what is left of an answer. The answer may take as long as it
    // keeps leaving at a client's rate: a watch looks at what leaves the
    // socket's send queue (what the client has taken; a large queue on a
    // slow link takes long to empty), see AnswerTooSlow. What the socket
    // takes at once leaves right away, as the bare system call: most answers
    // are small and leave whole, with no operation of the network library, no
    // watch and no timer.
    void WriteRest(std::shared_ptr<Outgoing> out, bool close)
    {
        if (out->wire.NeedsPart() && !TakeNextPart(*out)) {
            return;
        }
        if (!out->watched && !out->wire.Done()) {
            beast::error_code error;
            SendWithoutWaiting(stream_.socket().native_handle(), out->wire, kSendNowBytes, error);
            if (error) {
                out->finished = true;
                return Close();
            }
        }
        if (out->wire.Done()) {
            out->finished = true;
            if (!out->watched) {
                Credit(*out, Queued());
            }
            return Answered(out, close);
        }
        stream_.expires_never();
        if (!out->watched) {
            out->watched = true;
            WatchSend(out, std::numeric_limits<int>::max(), out->wire.sent, std::chrono::steady_clock::now());
        }
        stream_.async_write_some(out->wire.Rest(), [self = shared_from_this(), out, close](beast::error_code error,
                                                                                          std::size_t count) {
            if (error) {
                out->finished = true;
                return self->Close();
            }
            out->wire.sent += count;
            self->WriteRest(out, close);
        });
    }

    // A body made as it is sent: its next part takes the place of the one
    // that has left, and the connection holds that part alone. A part that
    // cannot be made cuts the answer off: the connection is reset, not
    // ended, so that the client cannot take what came for the whole answer.
    bool TakeNextPart(Outgoing& out)
    {
        if (out.wire.NextPart()) {
            Hold(out.wire.body.capacity() + (out.wire.source ? out.wire.source->Holds() : 0));
            return true;
        }
        out.finished = true;
        LOG(ERROR) << "Web server cuts off an answer to " << remoteAddress_ << " after " << out.wire.partAt
                   << " of its " << out.wire.bodySize << " body bytes: its next part could not be made";
        Reset();
        return false;
    }

    // What the socket's queue holds that the client has not acknowledged yet.
    int Queued()
    {
        int queued = 0;
        return ::ioctl(stream_.socket().native_handle(), SIOCOUTQ, &queued) == 0 ? queued : 0;
    }

    // What the client has taken of the answer (handed to the socket and no
    // longer in its send queue) counts as the connection's progress.
    std::uint64_t Credit(Outgoing& out, int queued)
    {
        const std::uint64_t sent = out.wire.sent;
        const std::uint64_t left = sent - std::min<std::uint64_t>(sent, static_cast<std::uint64_t>(std::max(queued, 0)));
        if (left > out.credited) {
            progress_.Moved(left - out.credited);
            out.credited = left;
        }
        return left;
    }

    // An answer's least rate: the route's own where it sets one.
    static std::uint64_t MinRate(const Response& response)
    {
        return response.minBytesPerSecond != 0 ? response.minBytesPerSecond : kMinClientBytesPerSecond;
    }

    // An answer must have left at its least rate on average once it has had
    // the grace period, and its whole time is so bounded by its size;
    // nothing may leave for the idle time at any point.
    bool AnswerTooSlow(const Outgoing& out, std::uint64_t left, std::chrono::steady_clock::time_point now,
                       std::chrono::steady_clock::time_point lastProgress)
    {
        const auto rated = std::chrono::duration_cast<std::chrono::milliseconds>(now - out.started - limits_.bodyGrace);
        const bool slow = rated.count() > 0 &&
                          left < out.minRate * static_cast<std::uint64_t>(rated.count()) / 1000;
        if (slow || now - lastProgress > limits_.idleTime) {
            Refused("Web server closes a connection whose answer leaves too slowly");
            LOG(DEBUG) << "Web server closes a connection of " << remoteAddress_ << ": its answer left " << left
                       << " of " << out.wire.Size() << " bytes";
            return true;
        }
        return false;
    }

    void WatchSend(std::shared_ptr<Outgoing> out, int lastQueued, std::uint64_t lastSent,
                   std::chrono::steady_clock::time_point lastProgress)
    {
        if (out->finished || Closed()) {
            return;
        }
        int queued = 0;
        if (::ioctl(stream_.socket().native_handle(), SIOCOUTQ, &queued) != 0) {
            queued = 0;
        }
        const auto now = std::chrono::steady_clock::now();
        const std::uint64_t sent = out->wire.sent;
        const auto left = Credit(*out, queued);
        if (queued < lastQueued || sent > lastSent) {
            lastProgress = now;
        }
        if (AnswerTooSlow(*out, left, now, lastProgress)) {
            out->finished = true;
            return Close();
        }
        auto timer = std::make_shared<asio::steady_timer>(stream_.get_executor(), std::chrono::milliseconds(250));
        // What was handed over by this look: more handed over by the next one
        // is progress too (the queue may stay as full while the client takes).
        timer->async_wait([self = shared_from_this(), timer, out, queued, sent, lastProgress](beast::error_code error) {
            if (!error) {
                self->WatchSend(out, queued, sent, lastProgress);
            }
        });
    }

    // Requests and answers in flight hold memory together: a body being read
    // counts at its route's limit, an answer at its size until it is sent.
    // Beyond the budget a new request is refused for a moment, and so is a
    // large answer while others are in flight, rather than the process
    // running out of memory for clients that do not read.
    //
    // Holders of the budget give up what they hold for this connection's
    // need of bytes beyond it, the heaviest first (DoorPlaces::MakeMemoryRoom);
    // a login beyond its share weighs with what it keeps.
    bool MemoryRoom(std::size_t excess)
    {
        return door_->MakeMemoryRoom({HostGroup(remoteAddress_), remoteAddress_}, excess, carried_);
    }

    // The one place where what this connection holds of the memory budget is
    // set: the body it reads, the answer it sends, or the part of an answer
    // made as it is sent that it has at hand. The door sees it as the
    // connection's weight.
    void Hold(std::size_t bytes)
    {
        if (bytes >= charged_) {
            inFlight_ += bytes - charged_;
        } else {
            inFlight_ -= charged_ - bytes;
        }
        charged_ = bytes;
        progress_.Holds(charged_);
    }

    void Charge(std::size_t bytes) { Hold(charged_ + bytes); }

    void ReleaseCharge() { Hold(0); }

    OutgoingResponsePtr Budgeted(OutgoingResponsePtr response)
    {
        ReleaseCharge();
        // An answer made as it is sent holds only the part at hand.
        const auto size = response->body.size();
        const auto others = inFlight_.load();
        const auto budget = limits_.answerMemoryBytes;
        if (!response->webSocket && size > kLargeAnswerBytes && others > 0 && others + size > budget &&
            !door_->LoginHasMemoryRoom(carried_) && !MemoryRoom(others + size - budget)) {
            Refused("Web server refuses a large answer: other answers in flight hold the memory budget");
            response = Response::Error(503, "Service Unavailable");
        }
        Charge(std::min(response->body.size(), budget / 2));
        return response;
    }

    // Takes the upload's room on disk from both budgets, or neither.
    bool ChargeDisk(std::uint64_t bytes, bool open)
    {
        if (uploadDisk_.fetch_add(bytes) + bytes > kUploadDiskBudgetBytes) {
            uploadDisk_ -= bytes;
            return false;
        }
        if (open && !openUploadHosts_->TryAdd(remoteAddress_, bytes, kOpenUploadHostShareBytes)) {
            uploadDisk_ -= bytes;
            return false;
        }
        if (open && openUploadDisk_.fetch_add(bytes) + bytes > kOpenUploadDiskBudgetBytes) {
            openUploadDisk_ -= bytes;
            openUploadHosts_->Remove(remoteAddress_, bytes);
            uploadDisk_ -= bytes;
            return false;
        }
        diskCharged_ = bytes;
        diskChargedOpen_ = open;
        return true;
    }

    void ReleaseDisk()
    {
        const auto bytes = std::exchange(diskCharged_, 0);
        uploadDisk_ -= bytes;
        if (diskChargedOpen_ && bytes > 0) {
            openUploadDisk_ -= bytes;
            openUploadHosts_->Remove(remoteAddress_, bytes);
        }
    }

    void Answered(const std::shared_ptr<Outgoing>& out, bool close)
    {
        ReleaseCharge();
        ReleaseDisk();
        if (close) {
            return Linger(out);
        }
        ReadHead(true);
    }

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
    void Linger(const std::shared_ptr<Outgoing>& out)
    {
        progress_.BetweenRequests(true);
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.expires_never();
        DrainSome(0);
        AwaitSent(out, std::numeric_limits<int>::max(), std::chrono::steady_clock::now());
    }

    // The last bytes of an answer may still wait in the socket's send queue
    // (a slow link): the moment of lingering starts once they have left, and
    // they leave under the answer's rule (AnswerTooSlow). The moment has a
    // timer of its own: a time limit of the stream set while the drain's read
    // waits would not apply to that read.
    void AwaitSent(std::shared_ptr<Outgoing> out, int lastQueued, std::chrono::steady_clock::time_point lastProgress)
    {
        int queued = 0;
        if (::ioctl(stream_.socket().native_handle(), SIOCOUTQ, &queued) != 0 || queued <= 0) {
            Credit(*out, 0);
            auto moment = std::make_shared<asio::steady_timer>(stream_.get_executor(), std::chrono::seconds(2));
            moment->async_wait([weak = weak_from_this(), moment](beast::error_code error) {
                const auto self = weak.lock();
                if (!error && self) {
                    self->Close();
                }
            });
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        const auto left = Credit(*out, queued);
        if (queued < lastQueued) {
            lastProgress = now;
        }
        if (AnswerTooSlow(*out, left, now, lastProgress)) {
            return Close();
        }
        auto timer = std::make_shared<asio::steady_timer>(stream_.get_executor(), std::chrono::milliseconds(100));
        timer->async_wait([weak = weak_from_this(), timer, out, queued, lastProgress](beast::error_code error) {
            const auto self = weak.lock();
            if (!error && self && self->stream_.socket().is_open()) {
                self->AwaitSent(out, queued, lastProgress);
            }
        });
    }

    void DrainSome(std::size_t drained)
    {
        if (drained > kMaxDrainBytes) {
            return Close();
        }
        auto scratch = std::make_shared<std::array<char, 16384>>();
        stream_.async_read_some(asio::buffer(*scratch),
                                [self = shared_from_this(), scratch, drained](beast::error_code error, std::size_t n) {
                                    if (error) {
                                        return self->Close();
                                    }
                                    self->DrainSome(drained + n);
                                });
    }

    // The peer's share counts connections still open: one it has closed no
    // longer counts, though a timer may keep this object a moment longer.
    void ReleasePeer()
    {
        if (std::exchange(peerCounted_, false)) {
            peers_->Remove(remoteAddress_, 1);
        }
    }

    // Ends the connection at once, with a reset: what was sent of an answer
    // cut off is not taken for the whole by a client that reads to the end.
    void Reset()
    {
        ::linger abort{1, 0};
        ::setsockopt(stream_.socket().native_handle(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ReleaseCharge();
        ReleaseDisk();
        ReleasePeer();
        beast::error_code ignored;
        stream_.socket().close(ignored);
    }

    void Close()
    {
        ReleaseCharge();
        ReleaseDisk();
        ReleasePeer();
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.socket().close(ignored);
    }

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

}  // namespace

void StartConnection(tcp::socket socket, WebServer::Impl& server, std::string peer, const std::string& initial,
                     std::string login)
{
    std::make_shared<Connection>(std::move(socket), server, std::move(peer))->Start(initial, std::move(login));
}

}  // namespace korvan::web
