#pragma once

#include <memory>
#include <string>
#include <utility>

#include "korvan-logic/web/Dto.h"
#include "korvan-logic/web/Endpoint.h"

namespace korvan::web {

// The body of a row that reads the data object T: read strictly on the network
// thread before any check or work runs. The work finds the object through
// `request.BodyObject<T>()`. An unreadable body answers 500 with the reader's
// text, the JSON value null 400 "Missing valid body parameter '<name>'".
template <class T>
Body JsonBody(std::string name, std::size_t limit = 64 * 1024)
{
    Body body;
    body.kind = BodyKind::kJson;
    body.typeName = std::string(T::Describe().name);
    body.limit = limit;
    body.reader = [name](const std::string& text) -> std::shared_ptr<const void> {
        auto object = std::make_shared<T>();
        dto::ReadResult result = dto::ReadBody(text, *object);
        switch (result.outcome) {
        case dto::ReadOutcome::Read: return object;
        case dto::ReadOutcome::Null: throw HttpError(400, dto::MissingBodyText(name));
        case dto::ReadOutcome::Unreadable: break;
        }
        throw HttpError(500, result.error);
    };
    body.name = std::move(name);
    return body;
}

// A 200 answer carrying a data object (or a list of them) as JSON.
template <class T>
OutgoingResponsePtr JsonAnswer(const T& object)
{
    return Response::Json(200, dto::ToJson(object));
}

}  // namespace korvan::web
