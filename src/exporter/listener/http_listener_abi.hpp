#pragma once
// The boundary between the metrics endpoint (server.cpp) and the HTTP listener that serves it
// (listener/http_listener.cpp), which is built as a module of its own and loaded when a server
// starts: its code then costs nothing to the many commands that never serve. Only C types cross the boundary, so the
// two sides need not share one C++ runtime; neither side lets an exception cross it.
#include <cstddef>

extern "C" {

// One request as the listener read it. `authorization` is the first Authorization header, or
// null when there is none.
struct CorvaneHttpRequest {
  const char* method;
  const char* target;
  const char* authorization;
};

// The answer. The listener copies what it needs before reply() returns; a body with a
// `release_body` may instead be sent from where it lies, and the listener calls
// release_body(body_owner) once when it no longer needs it (copied or sent, or the connection is
// gone; also when the answer cannot be used), so a large body shared between answers can reach
// each client without a copy. `www_authenticate` is null when the answer carries no
// such header; `content_type` is null for an answer without a body.
struct CorvaneHttpAnswer {
  int status;
  const char* body;
  size_t body_size;
  const char* content_type;
  const char* www_authenticate;
  void* body_owner;
  void (*release_body)(void* body_owner);
};

using CorvaneHttpReply = void (*)(void* reply_context, const CorvaneHttpAnswer* answer);
// Called on a listener thread for each request; calls reply() once before returning (no reply
// is answered 500). Must not throw.
using CorvaneHttpHandler = void (*)(void* handler_context, const CorvaneHttpRequest* request, void* reply_context,
                                    CorvaneHttpReply reply);

struct CorvaneHttpListenerOptions {
  int worker_threads;      // requests answered at once (slow clients never hold one)
  int socket_timeout_s;    // a client that sends or reads nothing is dropped after this long
  int request_deadline_s;  // the whole request (head and body) must have arrived by then
  int answer_deadline_s;   // an answer not written by then is cut off
  size_t max_payload;      // request bodies beyond this are refused
};

// The listener's functions. Every call is safe to make from any thread; none throws.
struct CorvaneHttpListenerApi {
  int version;  // kCorvaneHttpListenerVersion
  // A listener for IPv4 that answers through `handler`, or null when one cannot be made.
  void* (*create)(CorvaneHttpHandler handler, void* handler_context, const CorvaneHttpListenerOptions* options);
  // Binds `host` ("0.0.0.0" for every interface) and `port` (0: a free one), address reuse on.
  // 0 and the bound port in *bound_port, or an errno value (EADDRNOTAVAIL when none is known).
  int (*bind)(void* listener, const char* host, int port, int* bound_port);
  // Runs the accept loop on the calling thread until stop(); returns once no handler runs.
  void (*listen)(void* listener);
  int (*is_running)(void* listener);
  // Ends the accept loop: listen() then closes the listening socket, drops the connections not
  // yet answered, cuts off answers being written, waits for the handlers in progress and returns.
  void (*stop)(void* listener);
  // Frees a listener whose accept loop is not running.
  void (*destroy)(void* listener);
};

inline constexpr int kCorvaneHttpListenerVersion = 2;
// The module's one exported symbol: returns its function table.
inline constexpr const char* kCorvaneHttpListenerEntry = "corvane_http_listener_api";
using CorvaneHttpListenerEntry = const CorvaneHttpListenerApi* (*)();

}  // extern "C"
