/*
 * Plays a sampling head for tests on a thread of its own. Each pass of Serve sends what Push has
 * queued, waits briefly for a request, records its raw bytes, decodes it and sends back whatever
 * the script returns for it. BuildAnswer turns an AnswerSpec into the bytes a script returns, and
 * ExceptionData supplies one kind of payload for such a spec. The test thread and the head's
 * thread share only the two queues under mutex_ and the stop flag.
 */
#pragma once

// Test support: a sampling head on the master side of a pty pair, built from the
// instrument's own data link, transport and message schema. A script turns each
// request into the messages the head sends back.

#include <poll.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gas/testing/PtyHead.h"
#include "kesto-simplehead/comm/Transport.h"
#include "korvan-logic/gas/HeadMessages.h"

namespace korvan::gas::testing {

// Plain description of one answer; naming only the function gives a ready head and a successful
// result. Warnings and data are optional, and BuildAnswer leaves their fields out of the message
// when they are empty.
struct AnswerSpec {
    AnswerSpec(Head::Function function_, Head::DeviceState state_ = Head::DeviceState::kReady,
               Head::Result result_ = Head::Result::kSuccess) :
        function(function_), state(state_), result(result_)
    {
    }

    Head::Function function;
    Head::DeviceState state;
    Head::Result result;
    std::vector<std::pair<Head::ExceptionType, std::string>> warnings;
    // Adds the data table; returns its union type and offset.
    std::function<std::pair<Head::Data, flatbuffers::Offset<void>>(flatbuffers::FlatBufferBuilder&)> data;
};

inline std::string BuildAnswer(const AnswerSpec& spec)
{
    flatbuffers::FlatBufferBuilder builder(64);
    std::pair<Head::Data, flatbuffers::Offset<void>> data{Head::Data::NONE, 0};
    // A flatbuffer table cannot be started while another is being built, so the data, the
    // exception strings and their vector are all finished before the MessageBuilder below starts.
    if (spec.data) {
        data = spec.data(builder);
    }
    flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<Head::Exception>>> exceptions;
    if (!spec.warnings.empty()) {
        std::vector<flatbuffers::Offset<Head::Exception>> entries;
        for (const auto& [type, text] : spec.warnings) {
            entries.push_back(Head::CreateExceptionDirect(builder, type, text.c_str()));
        }
        exceptions = builder.CreateVector(entries);
    }
    Head::MessageBuilder message(builder);
    message.add_function(spec.function);
    message.add_result(spec.result);
    message.add_state(spec.state);
    if (spec.data) {
        message.add_data_type(data.first);
        message.add_data(data.second);
    }
    if (!spec.warnings.empty()) {
        message.add_exceptions(exceptions);
    }
    builder.Finish(message.Finish());
    // The length is passed explicitly because the serialized message is binary and may contain
    // zero bytes, at which a plain C string would end.
    return {reinterpret_cast<const char*>(builder.GetBufferPointer()), builder.GetSize()};
}

// An exception as the answer's data.
inline std::function<std::pair<Head::Data, flatbuffers::Offset<void>>(flatbuffers::FlatBufferBuilder&)>
ExceptionData(Head::ExceptionType type, std::string text)
{
    // The text is captured by value, because the function runs later, inside BuildAnswer, when the
    // caller's string may be gone.
    return [type, text](flatbuffers::FlatBufferBuilder& b) {
        return std::make_pair(Head::Data::Exception, Head::CreateExceptionDirect(b, type, text.c_str()).Union());
    };
}

class ScriptedHead {
public:
    // Returns the raw messages to send back for one request (none for silence).
    using Script = std::function<std::vector<std::string>(const Head::Message& request)>;

    ScriptedHead(int fd, Script script) :
        raw_(std::make_shared<FdTransceiver>(fd, 2000)),
        transport_(std::make_shared<kesto::DataLink>(raw_, 8)),
        script_(std::move(script)),
        thread_([this] { Serve(); })
    {
    }
    // Joining waits for the pass in progress, including a running script, so whatever the script
    // refers to has to outlive this object.
    ~ScriptedHead()
    {
        stop_ = true;
        thread_.join();
    }
    ScriptedHead(const ScriptedHead&) = delete;
    ScriptedHead& operator=(const ScriptedHead&) = delete;

    std::vector<std::string> Requests() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    // Takes no lock itself: Requests already locks mutex_, which is not recursive, and hands back
    // a copy to iterate over.
    std::vector<Head::Function> Functions() const
    {
        std::vector<Head::Function> functions;
        for (const auto& bytes : Requests()) {
            functions.push_back(Head::GetMessage(bytes.data())->function());
        }
        return functions;
    }
    // Queues a message the instrument did not ask for; the head sends it when idle.
    void Push(const std::string& message)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        unsolicited_.push_back(message);
    }

private:
    void Serve()
    {
        while (!stop_) {
            std::vector<std::string> unsolicited;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Swapping empties the queue under the lock and lets the slow sending happen
                // without it, so Push never waits for the line.
                unsolicited.swap(unsolicited_);
            }
            for (const auto& message : unsolicited) {
                transport_.SendOverTransport(message);
            }
            struct pollfd in {raw_->GetFileDescriptor(), POLLIN, 0};
            // The 20 ms limit bounds how long an idle head takes to notice a pushed message or the
            // stop flag.
            if (::poll(&in, 1, 20) <= 0) {
                continue;
            }
            std::string request;
            if (transport_.ReceiveOverTransport(&request) != kesto::comm::kSuccess) {
                continue;
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Recorded before the script runs, so a test that has received the answer finds
                // its request in the list.
                requests_.push_back(request);
            }
            const auto message = HeadMessage::FromBytes(request);
            if (!message) {
                continue;
            }
            // The script runs on the head's thread with mutex_ free, so it may itself call Push or
            // Requests. An empty result sends nothing.
            for (const auto& answer : script_(*message->GetRoot())) {
                transport_.SendOverTransport(answer);
            }
        }
    }

    std::shared_ptr<FdTransceiver> raw_;
    kesto::Transport transport_;
    Script script_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::vector<std::string> unsolicited_;
    std::atomic<bool> stop_{false};
    // Has to stay the last member: members are initialised in declaration order, and Serve starts
    // using the transport, script, mutex, queues and stop flag as soon as the thread exists.
    std::thread thread_;
};

}  // namespace korvan::gas::testing
