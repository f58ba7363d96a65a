/*
 * Builds the HttpResponse a refusal returns: transferred stays false and status 0, with the
 * refusal kind and its text set. NotHttps picks the kind by whether a redirect led there; TooLarge
 * with maxBodyBytes 1048576 reads "the answer is larger than 1048576 bytes".
 */
#include "platform/http_refusal_text.h"

#include <utility>

namespace tarnwick::platform::http {

HttpResponse Refused(HttpRefusal refusal, std::string error) {
  HttpResponse response;
  response.refusal = refusal;
  response.error = std::move(error);
  return response;
}

HttpResponse NotHttps(bool redirected) {
  if (redirected) {
    return Refused(HttpRefusal::redirectNotHttps,
                   "the server redirected to an address that is not https");
  }
  return Refused(HttpRefusal::notHttps, "the address is not https");
}

HttpResponse TooLarge(const HttpRequest& request) {
  return Refused(HttpRefusal::tooLarge,
                 "the answer is larger than " + std::to_string(request.maxBodyBytes) + " bytes");
}

}  // namespace tarnwick::platform::http
