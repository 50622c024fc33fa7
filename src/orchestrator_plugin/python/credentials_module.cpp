// corvane_skypilot.credentials: the hosted service's credentials (token and base URL) as the
// reservation client uses them: CORVANE_TOKEN / CORVANE_API_URL, else ~/.corvane/credentials.
#include <pybind11/pybind11.h>

#include <string>

#include "hosted/client.hpp"
#include "hosted/records.hpp"

namespace py = pybind11;
using corvane::hosted::Credentials;
using namespace pybind11::literals;

PYBIND11_MODULE(credentials, m) {
  m.doc() = "Credentials of the hosted service for the reservation client.";
  py::register_exception<corvane::hosted::MissingCredentials>(m, "MissingCredentials", PyExc_RuntimeError);

  py::class_<Credentials>(m, "Credentials")
      .def(py::init([](std::string api_url, std::string token) {
             return Credentials{.api_url = std::move(api_url), .token = std::move(token)};
           }),
           "api_url"_a, "token"_a)
      .def_readonly("api_url", &Credentials::api_url)
      .def_readonly("token", &Credentials::token)
      // The token never appears in a representation (logs, tracebacks).
      .def("__repr__", [](const Credentials& c) {
        return "Credentials(api_url=" + py::repr(py::str(c.api_url)).cast<std::string>() + ", token=[redacted])";
      });

  m.def(
      "load", []() { return corvane::hosted::load_credentials(); },
      "The token and base URL: environment first, then the credentials file. Raises MissingCredentials.");
}
