// What one message is, decided once for every front: a request, a notification, a response, or
// text that is no message. Each front then applies its own policy to each kind (standard
// input's loop answers as JSON-RPC over lines does, remote mode as its HTTP transport does).
#pragma once

#include "core/messages.h"

#include <string_view>

namespace lumaquist::core {

/// The kinds of message a front may meet.
enum class MessageKind {
  Blank,        ///< nothing but white space
  Undecodable,  ///< not one JSON-RPC object: answered with parseErrorResponse()
  Request,      ///< a method with an id: it expects an answer
  Notification, ///< no id: it expects none
  Response,     ///< an id, no method, and a result or an error: a peer's answer to us
};

/// One message, classified, with its decoded fields (for every kind but the first two).
struct Message {
  MessageKind kind = MessageKind::Blank;
  rpcRequest request;
};

/// Trims `text` (trimUnicodeWhitespace) and classifies it.
Message classify(std::string_view text);

/// The answer to text that is no message: never with an id, even when the text had one.
rpcResponse parseErrorResponse();

/// `line` without the leading and trailing white space: ASCII space, tab, line feed, vertical
/// tab, form feed, carriage return, and U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029,
/// U+202F, U+205F and U+3000 (but not U+FEFF).
std::string_view trimUnicodeWhitespace(std::string_view line);

} // namespace lumaquist::core
