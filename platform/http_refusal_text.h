#pragma once

// The answers both HTTP backends give when they refuse a request, in the same words on every
// system (the client shows them).

#include <string>

#include "platform/http_client.h"

namespace tarnwick::platform::http {

HttpResponse Refused(HttpRefusal refusal, std::string error);
// An address (or, when redirected, a redirect's target) that may not be fetched over http.
HttpResponse NotHttps(bool redirected);
// An answer above request.maxBodyBytes.
HttpResponse TooLarge(const HttpRequest& request);

}  // namespace tarnwick::platform::http
