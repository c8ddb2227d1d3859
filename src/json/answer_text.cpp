/*
 * Writes a body in the form that measuring chose for it, so its grammar is not checked again here.
 */
#include "json/answer_text.h"

#include "json/escape.h"
#include "json/trusted_writer.h"

namespace lumaquist::json {

// No grew() call comes first, so finish() has the whole body to measure.
EscapedText::EscapedText(Buffer body, Layout layout)
    : EscapedText(MeasureAhead(layout).finish(std::move(body))) {}

void EscapedText::writeTo(ChunkOut &out) const {
  switch (form_) {
  case Form::Text:
    // These bytes are already escaped; a second pass would double their backslashes.
    out.append(bytes_.data(), bytes_.size());
    return;
  case Form::Indent:
    writeTrusted(out, bytes_.view(), Layout::Indented);
    return;
  case Form::Compact:
    writeTrusted(out, bytes_.view(), Layout::Compact);
    return;
  case Form::CompactAsIs:
    escapeInto<Escape::HtmlInString>(out, bytes_.view());
    return;
  case Form::EscapeBytes:
    escapeInto<Escape::String>(out, bytes_.view());
    return;
  }
}

} // namespace lumaquist::json
