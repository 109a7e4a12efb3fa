/*
 * Fills a Services record with the default action handlers, the SRP handshake and the encrypted
 * layer's factory.
 */
#include "ipc/actions.hpp"
#include "ipc/encrypted_channel.hpp"
#include "ipc/handshake.hpp"
#include "ipc/pipe_thread.hpp"

namespace ipc {

Services DefaultServices() {
  Services s;
  s.handlers = DefaultHandlers();
  s.auth.handshake = srpHandshake;
  s.auth.newLayer = NewEncryptedChannel;
  return s;
}

}  // namespace ipc
