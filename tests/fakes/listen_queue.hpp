#pragma once
// A listen queue of hundreds for an httplib server, as the servers the test
// equipment stands in for have (Node's 511). httplib's queue of five drops
// the connection attempts of a client that opens more at once than the
// accept thread takes in time (a calibration's first batch, eight chats at
// once on a busy machine), and the kernel tries a dropped attempt again only
// a second later: the client then seems to keep fewer requests in flight.
#include <httplib.h>
#include <sys/socket.h>

namespace korvane::fakes {

class ListenQueue {
 public:
  // Made before `server` binds: notes the listening socket httplib opens.
  // It must outlive the binding.
  explicit ListenQueue(httplib::Server& server) {
    server.set_socket_options([this](socket_t socket) {
      httplib::default_socket_options(socket);
      listener_ = socket;
    });
  }
  ListenQueue(const ListenQueue&) = delete;
  ListenQueue& operator=(const ListenQueue&) = delete;

  // Once the server has bound, before it serves: listening again sets the
  // queue's length. False when there is no such socket or the call failed.
  bool deepen() const { return listener_ >= 0 && ::listen(listener_, kLength) == 0; }

 private:
  static constexpr int kLength = 511;
  socket_t listener_ = -1;
};

}  // namespace korvane::fakes
