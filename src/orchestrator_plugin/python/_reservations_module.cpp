// corvane_skypilot._reservations: one request to the reservation service over the hosted
// service's HTTP layer (libcurl: TLS verified, no redirects, a token over plain http only to
// loopback, never in an error text). The client (client.py) builds its operations on it.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>

#include "common/json.hpp"
#include "hosted/client.hpp"
#include "net/http.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

PYBIND11_MODULE(_reservations, m) {
  m.doc() = "Requests to the reservation service behind the corvane cloud.";
  static py::exception<corvane::hosted::CorvaneApiError> api_error(m, "ServiceError");

  // An error answer becomes ServiceError(message, status, body); a request not delivered
  // ConnectionError; delivered without a usable answer TimeoutError or RuntimeError.
  // NOLINTNEXTLINE(performance-unnecessary-value-param): the signature pybind11 asks for.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const corvane::hosted::CorvaneApiError& e) {
      py::object error = py::reinterpret_borrow<py::object>(api_error.ptr())(e.what(), e.status(), e.body());
      PyErr_SetObject(api_error.ptr(), error.ptr());
    } catch (const corvane::http::HttpTransportError& e) {
      PyErr_SetString(e.timed_out() ? PyExc_TimeoutError : PyExc_ConnectionError, e.what());
    } catch (const corvane::http::HttpAnswerError& e) {
      PyErr_SetString(e.timed_out() ? PyExc_TimeoutError : PyExc_RuntimeError, e.what());
    }
  });

  m.def(
      "segment", [](const std::string& text) { return corvane::http::path_segment(text); }, "text"_a,
      "One URL path segment with everything but unreserved characters percent-encoded.");

  // `body` and the answer are JSON text; the answer "null" stands for an empty answer too.
  m.def(
      "call",
      [](const std::string& api_url, const std::string& token, const std::string& method, const std::string& path,
         const std::optional<std::string>& body, double timeout) {
        if (corvane::hosted::hosted_disabled())
          throw std::runtime_error("corvane: hosted traffic is switched off (CORVANE_HOSTED_ENABLED)");
        std::optional<corvane::common::Json> json_body;
        if (body) json_body = corvane::common::parse_json(*body);
        std::optional<corvane::common::Json> answer;
        {
          py::gil_scoped_release unlocked;
          answer = corvane::hosted::request(method, {.api_url = api_url, .token = token}, path, json_body, timeout);
        }
        return answer ? corvane::common::dumps(*answer) : std::string("null");
      },
      "api_url"_a, "token"_a, "method"_a, "path"_a, "body"_a = py::none(),
      "timeout"_a = corvane::hosted::kRequestTimeout);
}
