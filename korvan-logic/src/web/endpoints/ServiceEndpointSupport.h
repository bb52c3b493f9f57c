#pragma once

// What the leak-test and flush-mode routes share.

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "korvan-logic/web/Endpoint.h"

namespace korvan::web {

// Documented answers that are all plain text.
inline std::vector<DocResponse> TextAnswers(std::initializer_list<int> statuses)
{
    std::vector<DocResponse> responses;
    for (int status : statuses) {
        responses.push_back({status, "text/plain", "String"});
    }
    return responses;
}

// An open GET row of a service route: the browser pages call these without a
// session. A cross-site browser request is refused all the same (the default),
// so a foreign page cannot start the blower.
inline Endpoint ServiceRow(std::string path, std::string name, std::string summary,
                           std::vector<DocResponse> responses, Work work)
{
    Endpoint row;
    row.method = Method::kGet;
    row.path = std::move(path);
    row.name = std::move(name);
    row.auth = Auth::kOpen;
    row.doc.summary = std::move(summary);
    row.doc.responses = std::move(responses);
    row.work = std::move(work);
    return row;
}

// The power button pressed on the browser's behalf, as the instrument's own
// button does it. Without a window (headless runs) the controller takes it.
void PressPowerButton(core::AppComponents& components);

}  // namespace korvan::web
