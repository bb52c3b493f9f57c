/*
 * Turns the declared paths into segment patterns once, then tests each request target against them
 * in table order. The constructor fills patterns_, and nothing changes it afterwards. Find filters
 * by method, lets MatchPattern walk the target from left to right, and adds the row and, where
 * needed, the query to the result. A match names its endpoint only by row index, so it has meaning
 * only together with the table the router was built from.
 */
#include "web/Router.h"

namespace korvan::web {

Router::Router(const EndpointList& table)
{
    for (std::size_t row = 0; row < table.size(); ++row) {
        // "/api/qr-code/{index}" becomes the constants "api" and "qr-code" and the variable
        // "index". The paths "" and "/" both give a pattern with no segments.
        Pattern pattern;
        pattern.method = table[row].method;
        pattern.row = row;
        const std::string& path = table[row].path;
        std::size_t start = 0;
        while (start <= path.size()) {
            auto end = path.find('/', start);
            if (end == std::string::npos) {
                end = path.size();
            }
            if (end > start) {
                Segment segment;
                segment.text = path.substr(start, end - start);
                if (segment.text == "*") {
                    segment.kind = Kind::kTail;
                } else if (segment.text.size() > 2 && segment.text.front() == '{' && segment.text.back() == '}') {
                    // The braces are cut off, so text holds the name used as the key in
                    // pathVariables. "{}" is too short for this branch and stays a constant.
                    segment.kind = Kind::kVariable;
                    segment.text = segment.text.substr(1, segment.text.size() - 2);
                }
                pattern.segments.push_back(std::move(segment));
            }
            start = end + 1;
        }
        patterns_.push_back(std::move(pattern));
    }
}

std::optional<Router::Match> Router::Find(Method method, std::string_view target) const
{
    for (const auto& pattern : patterns_) {
        if (pattern.method != method) {
            continue;
        }
        // A fresh Match for each pattern, because a failed attempt may already have stored path
        // variables.
        Match match;
        if (MatchPattern(pattern, target, match)) {
            match.row = pattern.row;
            // A "*" puts the query into the tail and leaves query empty, so it is cut from the
            // target here: "Network/Wifi?x=1" keeps its tail and gives the query "x=1".
            if (match.query.empty()) {
                const auto question = target.find('?');
                if (question != std::string_view::npos) {
                    match.query = std::string(target.substr(question + 1));
                }
            }
            return match;
        }
    }
    return std::nullopt;
}

bool Router::MatchPattern(const Pattern& pattern, std::string_view target, Match& match)
{
    std::size_t pos = 0;
    const auto skipSlashes = [&target, &pos] {
        while (pos < target.size() && target[pos] == '/') {
            ++pos;
        }
    };
    const auto& segments = pattern.segments;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const Segment& segment = segments[i];
        skipSlashes();
        const bool last = i + 1 == segments.size();
        switch (segment.kind) {
        case Kind::kTail:
            match.tail = std::string(target.substr(pos));
            return true;
        case Kind::kConstant: {
            if (target.substr(pos, segment.text.size()) != segment.text) {
                return false;
            }
            pos += segment.text.size();
            if (pos == target.size() || target[pos] == '/') {
                // Leaves the switch, not the loop; the next segment follows.
                break;
            }
            const bool queryAllowed = last || segments[i + 1].kind == Kind::kTail;
            if (target[pos] == '?' && queryAllowed) {
                break;
            }
            return false;
        }
        case Kind::kVariable: {
            const auto end = target.find_first_of("/?", pos);
            const auto stop = end == std::string_view::npos ? target.size() : end;
            if (stop == pos) {
                return false;
            }
            match.pathVariables[segment.text] = std::string(target.substr(pos, stop - pos));
            pos = stop;
            break;
        }
        }
        // A constant followed by "?" before "*": the tail is the query.
        if (pos < target.size() && target[pos] == '?' && !last && segments[i + 1].kind == Kind::kTail) {
            // The "?" stays in the tail: "/api/settings/read?x=1" gives the tail "?x=1", and Find
            // then sets the query to "x=1".
            match.tail = std::string(target.substr(pos));
            return true;
        }
    }
    if (pos < target.size() && target[pos] == '?' && !segments.empty()) {
        match.query = std::string(target.substr(pos + 1));
        return true;
    }
    skipSlashes();
    return pos == target.size();
}

}  // namespace korvan::web
