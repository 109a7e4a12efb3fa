#pragma once
// The sign string of a request: either a fixed summary (method, path, query, body) or the values
// of the fields the request lists in its "X-Orbix-Sign-Headers" header. A server that checks a
// signature builds the same string from the request it received.
#include <functional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "signature/request.hpp"

namespace signature {

// Resolves a pseudo-field such as "(method)" for a request.
using FieldResolver = std::function<core::Result<std::string>(std::string_view field, const Request& req)>;

// The whole body as text, "" when there is none. The request keeps its body for sending.
core::Result<std::string> getBody(const Request& req);

// Resolves "(method)", "(path)", "(host)" and "(body)" (exact spelling); anything else fails
// with "Bad field <name>".
core::Result<std::string> GetSignFieldValueDefault(std::string_view field, const Request& req);

// Without a sign-field list: method, unescaped path, raw query and body joined by single spaces.
// With one: the listed values, each followed by a space, without the final space; header names
// take the header's first value ("" when absent), pseudo-fields go through resolve and its error
// is returned unchanged. A list with no names fails with "No available field in ...".
core::Result<std::string> GetSignString(const Request& req, const FieldResolver& resolve = GetSignFieldValueDefault);

}  // namespace signature
