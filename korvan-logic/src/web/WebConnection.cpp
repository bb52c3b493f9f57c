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
#include "web/WebConnection.h"
#include "web/WebServerNet.h"

namespace korvan::web {

// Registers the connection with the door before the first read, so that it can be told to give way
// from the start. Bytes that were already read from the socket come in as initial and go into
// buffer_, where ParseHead finds them before it reads any more.
void Connection::Start(const std::string& initial, std::string login)
{
    // Copied here because login is moved into the door's entry below; OnHead compares later logins
    // with this copy.
    carried_ = login;
    // Keeps the unsent data queued in the kernel low: the socket reports itself writable only once
    // the unsent part falls below this mark.
    const int unsent = kUnsentInSocketBytes;
    ::setsockopt(stream_.socket().native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof unsent);
    door_->Add(this, {HostGroup(remoteAddress_), remoteAddress_}, GiveWay(), progress_, std::move(login));
    if (!initial.empty()) {
        buffer_.commit(asio::buffer_copy(buffer_.prepare(initial.size()), asio::buffer(initial)));
        progress_.Moved(initial.size());
    }
    ReadHead();
}

// Begins one request. A parser reads a single message, so a kept connection gets a fresh one each
// time.
void Connection::ReadHead(bool afterAnswer)
{
    head_.emplace();
    head_->header_limit(static_cast<std::uint32_t>(limits_.headerBytes));
    // The parser stops at the end of the head and leaves any body bytes in buffer_ for the body
    // parser that OnHead makes.
    head_->eager(false);
    // The route decides the body limit, once the head is read.
    head_->body_limit(boost::none);
    headDeadline_ = std::chrono::steady_clock::now() + limits_.idleTime;
    awaitingHead_ = true;
    // A watch left from an earlier request may still be pending; it finds the new deadline when it
    // expires, so a second one is not started.
    if (!idleArmed_) {
        WatchIdle();
    }
    progress_.Enter(DoorPlaces::Phase::kHead, waits_);
    // Bytes already in buffer_ belong to the next request, so the connection then no longer counts
    // as being between requests.
    progress_.BetweenRequests(afterAnswer && buffer_.size() == 0);
    ParseHead();
}

// One timer serves successive heads without being cancelled. With an idle time of 30 s, a watch
// armed for second 30 that finds the deadline moved to second 50 arms itself again for 50. It
// holds only a weak pointer, so a pending timer does not keep a finished connection alive.
void Connection::WatchIdle()
{
    idleArmed_ = true;
    idle_.expires_at(headDeadline_);
    idle_.async_wait([weak = weak_from_this()](beast::error_code error) {
        const auto self = weak.lock();
        if (!self) {
            return;
        }
        self->idleArmed_ = false;
        // The head has arrived, so the watch lapses; with idleArmed_ false the next ReadHead
        // starts a new one.
        if (error || !self->awaitingHead_) {
            return;
        }
        if (std::chrono::steady_clock::now() >= self->headDeadline_) {
            return self->Close();
        }
        self->WatchIdle();
    });
}

// Builds the call by which the door asks this connection to leave. It may come from another
// thread, so the work is posted to the connection's executor, where its state is used, and the
// weak pointer lets the connection end before then.
DoorPlaces::Evict Connection::GiveWay()
{
    return [weak = weak_from_this(), executor = stream_.get_executor()](std::optional<std::uint64_t> wait) {
        asio::post(executor, [weak, wait] {
            const auto self = weak.lock();
            if (!self) {
                return;
            }
            // A call without a wait number does not cut off an answer that is on its way: the
            // close is put off until it has been sent.
            if (!wait && self->atWork_ && self->answerLeaving_) {
                self->closeOnceSent_ = true;
                return;
            }
            // A numbered call counts only for the wait it names; if the connection has moved on
            // since, the number is stale and nothing is closed. A call without a number spares a
            // connection whose request is at work.
            if (wait ? self->waits_ == *wait : !self->atWork_) {
                LOG(DEBUG) << "Web server closes a connection of " << self->remoteAddress_ << " for a new one";
                self->Close();
            }
        });
    };
}

// Makes pending calls to give way stale. If wait 4 is told to close just as its head arrives,
// waits_ becomes 5 and the posted call no longer matches.
void Connection::StopWaiting()
{
    ++waits_;
}

// Note() returns a line only when one is due, so repeated refusals need not each write to the log.
void Connection::Refused(const std::string& reason)
{
    if (const auto line = refusals_->Note(reason, remoteAddress_)) {
        LOG(WARNING) << *line;
    }
}

// Parses what buffer_ holds and reads more until the head is complete or fails; both ends go to
// OnHead, except a folded header line, which is answered here.
void Connection::ParseHead()
{
    if (buffer_.size() > 0) {
        beast::error_code error;
        const auto used = head_->put(buffer_.data(), error);
        if (error != http::error::need_more) {
            // Must run before consume(), which gives up the bytes it looks at.
            const bool folded = !error && HasFoldedLine(buffer_.data(), used);
            buffer_.consume(used);
            if (folded) {
                return Send(Response::Error(400, "Invalid request headers"));
            }
            return OnHead(error, used);
        }
        buffer_.consume(used);
    }
    // prepare() throws when asked for more than the buffer may hold, so the read is cut to what is
    // left; no room at all is treated as a head over its size.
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
        // A read can complete successfully and still be queued when the connection is closed, so
        // success alone does not mean that the socket is usable.
        if (!error && self->Closed()) {
            error = asio::error::operation_aborted;
        }
        // An end in the middle of a head becomes partial_message, which OnHead answers with 400;
        // an end before any byte is a normal goodbye and only closes.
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

// Finds a header line continued on the next one, as in "A: 1" followed by a line that begins with
// a space or tab. The view is cut at headSize: the head's last line feed then has nothing after
// it, and a body that starts with a space is not mistaken for a folded line.
bool Connection::HasFoldedLine(const asio::const_buffer& bytes, std::size_t headSize)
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

// Takes the finished head through routing, the memory or disk budget and the choice of body
// parser, then goes on to ReadBody. An answer or refusal found on the way is sent without reading
// the body.
void Connection::OnHead(beast::error_code error, std::size_t)
{
    awaitingHead_ = false;
    StopWaiting();
    if (error == http::error::header_limit) {
        // The client learns why; the rest of its head is read and dropped
        // while the answer leaves.
        Refused("Web server refuses a request head over its size");
        // Parsing stopped inside the head, so the start of a following request cannot be found and
        // the connection cannot be kept.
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
    // The door is told only when the login differs from the one it already holds for this
    // connection.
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
    // The order matters: MemoryRoom and EvictStalledBody can make others give way, so they are
    // tried only after the exemptions have failed. With a budget of 100 and 130 in flight, room
    // for 30 is asked.
    if (inFlight > budget && !neverRefused && !(loggedIn && door_->LoginHasMemoryRoom(carried_)) &&
        !MemoryRoom(inFlight - budget) && !door_->EvictStalledBody()) {
        Refused("Web server refuses a request: requests and answers in flight hold the memory budget");
        return Send(Response::Error(503, "Service Unavailable"));
    }
    routed_ = std::move(routed);
    // Read now, because head_ is moved into the body or upload parser below.
    const bool proceedFirst = beast::iequals(head_->get()[http::field::expect], "100-continue");
    if (pipeline_->TakesUpload(*routed_)) {
        // Reserves the announced length, capped at the route's limit. A body without an announced
        // length, such as a chunked one, reserves the whole limit.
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
        // Asked of body_, since head_ has been moved from. A request without a body is already
        // done and is charged nothing.
        const std::uint64_t announced = body_->content_length().value_or(routed_->bodyLimit);
        Charge(body_->is_done() ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(announced, routed_->bodyLimit)));
    }
    head_.reset();
    const bool bodyToCome = !(upload_ ? upload_->is_done() : body_->is_done());
    if (bodyToCome) {
        // From here it waits for its body, and may give way like one waiting for its head.
        progress_.Enter(DoorPlaces::Phase::kBody, waits_, !upload_);
    }
    // A client that expects 100-continue may hold its body back until told to go on, so the
    // interim answer is written before the body is read. The shared pointer keeps that message
    // alive until the write completes.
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

// Starts the clock for the body's pace. Only an upload on an open route gets a fixed deadline,
// which grows with the bytes reserved: at 1000 bytes per second, 60000 reserved bytes add 60 s to
// the grace time.
void Connection::ReadBody()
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

void Connection::ReadBodySome()
{
    if (upload_ ? upload_->is_done() : body_->is_done()) {
        return upload_ ? OnUpload({}, 0) : OnBody({}, 0);
    }
    // Each piece renews the idle limit, but never beyond the fixed deadline if there is one.
    const auto idleEnd = std::chrono::steady_clock::now() + limits_.idleTime;
    stream_.expires_at(bodyDeadline_ ? std::min(idleEnd, *bodyDeadline_) : idleEnd);
    auto handler = beast::bind_front_handler(&Connection::OnBodySome, shared_from_this());
    if (upload_) {
        return http::async_read_some(stream_, buffer_, *upload_, std::move(handler));
    }
    http::async_read_some(stream_, buffer_, *body_, std::move(handler));
}

// Judges each piece of the body. Completion is tested before pace and deadline, so a body whose
// last piece comes late is still accepted.
void Connection::OnBodySome(beast::error_code error, std::size_t count)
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
    // The rate is averaged over the whole body and judged only after the grace time. Seconds are
    // cut to whole ones: at a minimum of 100 bytes per second, 12.9 s require 1200 bytes.
    if (elapsed > limits_.bodyGrace && bodyBytes_ < kMinClientBytesPerSecond * static_cast<std::uint64_t>(seconds)) {
        Refused("Web server closes a connection whose body comes too slowly");
        return upload_ ? OnUpload(beast::error::timeout, 0) : OnBody(beast::error::timeout, 0);
    }
    if (late) {
        Refused(kLateUpload);
        // Goes straight to OnUpload because only uploads have a deadline.
        return OnUpload(beast::error::timeout, 0);
    }
    ReadBodySome();
}

// Turns the head's parser into one that writes the body to a file as it arrives, so an upload is
// not held in memory.
bool Connection::StartUpload()
{
    auto file = pipeline_->CreateUploadFile();
    if (!file) {
        return false;
    }
    uploadPath_ = std::move(file->first);
    upload_.emplace(std::move(*head_));
    // The head was parsed without a body limit, so the route's own is set before any of the body
    // is read.
    upload_->body_limit(routed_->bodyLimit);
    beast::file_posix target;
    // The file object takes over the descriptor and passes it on to the parser's body; OnUpload
    // closes it there.
    target.native_handle(file->second);
    beast::error_code error;
    upload_->get().body().reset(std::move(target), error);
    return !error;
}

void Connection::OnUpload(beast::error_code error, std::size_t)
{
    StopWaiting();
    auto& file = upload_->get().body().file();
    // Flushed to disk while the descriptor is still open; a failed flush counts as not stored,
    // even if every byte arrived.
    const bool stored = !error && ::fsync(file.native_handle()) == 0;
    beast::error_code ignored;
    file.close(ignored);
    upload_.reset();
    // A file that will not be handed on is removed here, and its path is cleared so that it is not
    // used again.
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
    // The path goes with the request, and uploadPath_ is left empty.
    Dispatch(std::string(), std::exchange(uploadPath_, std::string()));
}

void Connection::OnBody(beast::error_code error, std::size_t)
{
    StopWaiting();
    if (error == http::error::body_limit) {
        return Send(Response::Error(413, "Request body too large"));
    }
    if (error) {
        return Close();
    }
    // The body is moved out of the message, so request_ keeps the head without a second copy of
    // the body.
    auto message = body_->release();
    std::string body = std::move(message.body());
    message.body().clear();
    // Kept for a WebSocket handshake, which needs the request's head.
    request_ = std::move(message);
    body_.reset();
    Dispatch(std::move(body), std::string());
}

// Hands the request to the pipeline and registers the connection in liveness_->awaiting. That
// entry keeps it alive during the work; the callback carries only its address as a key, never
// dereferenced, and finds the connection through the map.
void Connection::Dispatch(std::string body, std::string storedFile)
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
                          // The entry is gone after the first answer, so a second one ends here
                          // too. The lock is released before OnClosed, which then runs outside it.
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
                          // Counts the hand-over down again on either way out, after SendNow or
                          // the post has returned.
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

bool Connection::MemoryRoom(std::size_t excess)
{
    return door_->MakeMemoryRoom({HostGroup(remoteAddress_), remoteAddress_}, excess, carried_);
}

// Sets this connection's share of the common total by applying only the difference: going from 100
// to 40 takes 60 off inFlight_.
void Connection::Hold(std::size_t bytes)
{
    if (bytes >= charged_) {
        inFlight_ += bytes - charged_;
    } else {
        inFlight_ -= charged_ - bytes;
    }
    charged_ = bytes;
    progress_.Holds(charged_);
}

// The request's charge is given back first, so that others does not include it. With a budget of
// 100, others at 80 and an answer of 50, room for 30 is asked. When nothing else is in flight, an
// answer of whatever size goes through.
OutgoingResponsePtr Connection::Budgeted(OutgoingResponsePtr response)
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
    // Measured again, since the answer may now be the short 503. The charge is capped at half the
    // budget: a body of 90 under a budget of 100 counts as 50.
    Charge(std::min(response->body.size(), budget / 2));
    return response;
}

// Reserves first and checks afterwards, so two uploads arriving together cannot both slip under a
// limit: of two 60s under 100, the second sees 120 and backs out. An open upload must also fit its
// host's share and the total for open ones; each failure undoes the steps taken before it, and
// diskCharged_ is set only on success.
bool Connection::ChargeDisk(std::uint64_t bytes, bool open)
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

void Connection::ReleaseDisk()
{
    // The exchange makes a repeated release give back nothing; bytes > 0 matters because
    // diskChargedOpen_ keeps its old value.
    const auto bytes = std::exchange(diskCharged_, 0);
    uploadDisk_ -= bytes;
    if (diskChargedOpen_ && bytes > 0) {
        openUploadDisk_ -= bytes;
        openUploadHosts_->Remove(remoteAddress_, bytes);
    }
}

void Connection::ReleasePeer()
{
    // The flag is cleared as it is read, so the host's count drops only once however often the
    // connection is closed.
    if (std::exchange(peerCounted_, false)) {
        peers_->Remove(remoteAddress_, 1);
    }
}

// Ends the connection abruptly: lingering with a time of zero makes close() drop unsent data and
// send a reset, so the option has to be set before the close.
void Connection::Reset()
{
    ::linger abort{1, 0};
    ::setsockopt(stream_.socket().native_handle(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ReleaseCharge();
    ReleaseDisk();
    ReleasePeer();
    beast::error_code ignored;
    stream_.socket().close(ignored);
}

// Gives back the budgets and the peer's place, then ends the sending side before closing. Errors
// are ignored, as the socket may already be closed or disconnected.
void Connection::Close()
{
    ReleaseCharge();
    ReleaseDisk();
    ReleasePeer();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.socket().close(ignored);
}

void StartConnection(tcp::socket socket, WebServer::Impl& server, std::string peer, const std::string& initial,
                     std::string login)
{
    // Start() takes shared and weak pointers to the connection, so a shared pointer must own it
    // first. This one is temporary: afterwards the pending handlers keep the connection alive.
    std::make_shared<Connection>(std::move(socket), server, std::move(peer))->Start(initial, std::move(login));
}

}  // namespace korvan::web

