#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvan-logic/web/Endpoint.h"

namespace korvan::web {

// Matches a method and a raw request target against the declared paths of the
// table. For each method the first matching row wins.
//
// A declared path is split at "/" with empty pieces dropped ("api/x" and
// "/api/x" are the same). Matching walks the raw target: runs of "/" before a
// segment are skipped; a constant segment matches case-sensitively and must be
// followed by "/", the end, or, when it is the last segment or followed by
// "*", by "?"; "{var}" takes the non-empty text up to the next "/" or "?"; "*"
// takes the rest of the target after the slashes, query included. After the
// last segment one run of "/" is skipped and the target must end (or go on
// with "?" after a constant or variable).
class Router {
public:
    struct Match {
        std::size_t row = 0;
        std::string tail;
        std::string query;
        std::map<std::string, std::string> pathVariables;
    };

    explicit Router(const EndpointList& table);

    std::optional<Match> Find(Method method, std::string_view target) const;

private:
    enum class Kind { kConstant, kVariable, kTail };
    struct Segment {
        Kind kind = Kind::kConstant;
        std::string text;
    };
    struct Pattern {
        Method method = Method::kGet;
        std::size_t row = 0;
        std::vector<Segment> segments;
    };

    static bool MatchPattern(const Pattern& pattern, std::string_view target, Match& match);

    std::vector<Pattern> patterns_;
};

}  // namespace korvan::web
