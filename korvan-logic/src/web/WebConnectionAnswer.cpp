// Sending a connection's answer: what the socket takes at once, the rest as
// the client takes it, and the moment of lingering after a last answer.
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <array>
#include <limits>
#include <memory>

#include "kesto-utils/Log.h"
#include "korvan-logic/web/WebSocketChannel.h"
#include "web/WebConnection.h"
#include "web/WebServerNet.h"

namespace korvan::web {

// Takes a response to the socket: a missing one becomes a 500, the budget may replace it, and
// WriteRest then loops over TakeNextPart, SendAtOnce and async_write_some until the wire form is
// done. Answered follows and either reads the next head or lingers. WatchSend looks on beside the
// writes with its own timer and stops once the answer is marked finished or the socket is closed.
// SendNow joins the same path at WriteRest, after a first send from the calling thread.
void Connection::Send(OutgoingResponsePtr response)
{
    if (!response) {
        response = Response::Empty(500);
    }
    Answering();
    response = Budgeted(std::move(response));
    // The upgrade moves the stream and the request out of this connection, so nothing after it may
    // use them. Without a stored request a 101 falls through to the branch below.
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

void Connection::SendNow(OutgoingResponsePtr response)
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
    SendAtOnce(*out, close, error);
    // The post takes the connection back to its strand, and its shared pointer keeps the
    // connection alive until then. A failed send travels along as a flag, so that Close runs there
    // too.
    asio::post(stream_.get_executor(), [self = shared_from_this(), out, close, failed = error.failed()] {
        self->atWork_ = false;
        self->answerLeaving_ = false;
        if (failed || std::exchange(self->closeOnceSent_, false)) {
            return self->Close();
        }
        self->WriteRest(out, close);
    });
}

void Connection::SendAtOnce(Outgoing& out, bool close, beast::error_code& error)
{
    // An answer with 200 KiB left can count as whole, one with 300 KiB cannot, and one made in
    // parts never does. Bytes already read of a next request rule it out only where the connection
    // is kept.
    const bool whole =
        !out.wire.source && out.wire.Size() - out.wire.sent <= kSendNowBytes && (close || buffer_.size() == 0);
    if (whole) {
        progress_.BetweenRequests(true);
    }
    SendWithoutWaiting(stream_.socket().native_handle(), out.wire, kSendNowBytes, error);
    if (whole && !out.wire.Done()) {
        progress_.BetweenRequests(false);
    }
}

void Connection::Answering()
{
    // The exchange lets the phase change once per request; where SendNow has entered it already,
    // nothing happens here.
    if (std::exchange(atWork_, false)) {
        progress_.Enter(DoorPlaces::Phase::kAnswer);
    }
}

void Connection::WriteRest(std::shared_ptr<Outgoing> out, bool close)
{
    if (out->wire.NeedsPart() && !TakeNextPart(*out)) {
        return;
    }
    // The direct send is tried only until the watch starts; from then on each round waits for the
    // socket in async_write_some.
    if (!out->watched && !out->wire.Done()) {
        beast::error_code error;
        SendAtOnce(*out, close, error);
        if (error) {
            out->finished = true;
            return Close();
        }
    }
    if (out->wire.Done()) {
        out->finished = true;
        // No look of WatchSend has credited an unwatched answer, so what the client has taken is
        // counted here.
        if (!out->watched) {
            Credit(*out, Queued());
        }
        return Answered(out, close);
    }
    // A time limit left on the stream would cut off a slow but steady write; the watch judges the
    // pace instead.
    stream_.expires_never();
    if (!out->watched) {
        out->watched = true;
        // Any real queue is shorter than this starting value, so the first look counts as
        // progress.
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

bool Connection::TakeNextPart(Outgoing& out)
{
    if (out.wire.NextPart()) {
        // The new part's weight replaces the old one's: a 64 KiB buffer with a source holding 10
        // KiB is charged as 74 KiB, whatever was charged before.
        Hold(out.wire.body.capacity() + (out.wire.source ? out.wire.source->Holds() : 0));
        return true;
    }
    out.finished = true;
    LOG(ERROR) << "Web server cuts off an answer to " << remoteAddress_ << " after " << out.wire.partAt
               << " of its " << out.wire.bodySize << " body bytes: its next part could not be made";
    Reset();
    return false;
}

int Connection::Queued()
{
    int queued = 0;
    return ::ioctl(stream_.socket().native_handle(), SIOCOUTQ, &queued) == 0 ? queued : 0;
}

std::uint64_t Connection::Credit(Outgoing& out, int queued)
{
    const std::uint64_t sent = out.wire.sent;
    // With 100000 bytes sent and 30000 queued, 70000 have left. The queue may still hold bytes of
    // an earlier answer, so the subtraction stops at zero instead of wrapping.
    const std::uint64_t left = sent - std::min<std::uint64_t>(sent, static_cast<std::uint64_t>(std::max(queued, 0)));
    // Only growth is credited: a later look that finds 90000 after 70000 adds 20000, and a
    // repeated one adds nothing.
    if (left > out.credited) {
        progress_.Moved(left - out.credited);
        out.credited = left;
    }
    return left;
}

std::uint64_t Connection::MinRate(const Response& response)
{
    return response.minBytesPerSecond != 0 ? response.minBytesPerSecond : kMinClientBytesPerSecond;
}

bool Connection::AnswerTooSlow(const Outgoing& out, std::uint64_t left, std::chrono::steady_clock::time_point now,
                               std::chrono::steady_clock::time_point lastProgress)
{
    const auto rated = std::chrono::duration_cast<std::chrono::milliseconds>(now - out.started - limits_.bodyGrace);
    // Within the grace period the count is negative and must not reach the unsigned cast. At 16384
    // bytes per second, 10 s past the grace, 163840 bytes must have left.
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

void Connection::WatchSend(std::shared_ptr<Outgoing> out, int lastQueued, std::uint64_t lastSent,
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
    // The handler holds the timer, as destroying it would cancel the wait.
    auto timer = std::make_shared<asio::steady_timer>(stream_.get_executor(), std::chrono::milliseconds(250));
    // What was handed over by this look: more handed over by the next one
    // is progress too (the queue may stay as full while the client takes).
    timer->async_wait([self = shared_from_this(), timer, out, queued, sent, lastProgress](beast::error_code error) {
        if (!error) {
            self->WatchSend(out, queued, sent, lastProgress);
        }
    });
}

void Connection::Answered(const std::shared_ptr<Outgoing>& out, bool close)
{
    // The memory and disk charges go back before the next head or the lingering, so that neither
    // holds budget for an answer already handed over.
    ReleaseCharge();
    ReleaseDisk();
    if (close) {
        return Linger(out);
    }
    ReadHead(true);
}

void Connection::Linger(const std::shared_ptr<Outgoing>& out)
{
    progress_.BetweenRequests(true);
    beast::error_code ignored;
    // The client sees the end of the answer after the queued bytes, while this side can still
    // read.
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_never();
    DrainSome(0);
    AwaitSent(out, std::numeric_limits<int>::max(), std::chrono::steady_clock::now());
}

void Connection::AwaitSent(std::shared_ptr<Outgoing> out, int lastQueued,
                           std::chrono::steady_clock::time_point lastProgress)
{
    int queued = 0;
    if (::ioctl(stream_.socket().native_handle(), SIOCOUTQ, &queued) != 0 || queued <= 0) {
        Credit(*out, 0);
        auto moment = std::make_shared<asio::steady_timer>(stream_.get_executor(), std::chrono::seconds(2));
        // A weak pointer keeps this timer from prolonging the connection's life; the drain's
        // pending read holds it.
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
    // Nothing more is handed over by now, so only a shrinking queue is progress.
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

void Connection::DrainSome(std::size_t drained)
{
    // Checked before each read, so the total can pass the limit by at most one 16 KiB buffer.
    if (drained > kMaxDrainBytes) {
        return Close();
    }
    auto scratch = std::make_shared<std::array<char, 16384>>();
    stream_.async_read_some(asio::buffer(*scratch),
                            [self = shared_from_this(), scratch, drained](beast::error_code error, std::size_t n) {
                                // The client's own close arrives as an error too, and ends the
                                // lingering early.
                                if (error) {
                                    return self->Close();
                                }
                                self->DrainSome(drained + n);
                            });
}

}  // namespace korvan::web
