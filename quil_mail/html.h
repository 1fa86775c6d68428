#pragma once
// Mail HTML as plain text, and HTML character references. Both read UTF-8 (ill-formed bytes
// count as U+FFFD) and run in time linear in the input.

#include <string>
#include <string_view>

namespace quil_mail {

// Drops script, style and head elements with their content, turns line-ending tags (br, the
// ends of p, div, tr, li and headings) into line feeds, drops every other tag, then decodes
// character references. No other white space changes.
std::string html_text(std::string_view html);

// &amp; &lt; &gt; &quot; &apos; &nbsp; (as a plain space) and numeric references, in one
// left-to-right pass. A numeric reference beyond 32 bits, to a surrogate or past U+10FFFF
// is dropped; names are case-sensitive.
std::string decode_entities(std::string_view text);

}  // namespace quil_mail
