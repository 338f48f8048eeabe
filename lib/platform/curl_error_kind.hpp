#pragma once
// The error kind of a libcurl result code, shared by http_client.cpp and
// async_http_client.cpp; not for other modules. Takes the CURLcode as an int so that this
// header needs no curl header.
#include "platform/http_client.hpp"

namespace corvane::platform::http_detail {

// Time-outs, look-ups, connections, malformed URLs, refused schemes and TLS failures get
// their own kinds; every other code is `other`.
HttpErrorKind curl_error_kind(int curl_code);

}  // namespace corvane::platform::http_detail
