// The two body conversions a message view needs when a message carries only
// one kind of body: plain text shown as HTML, and HTML read as plain text.
#pragma once

#include <string>
#include <string_view>

namespace halvrin::mail {

// "<html><body>" + the text with CR dropped, LF written as "<br/>" and "<"
// as "&lt;" (nothing else changed) + "</body></html>".
std::string plain_text_to_html(std::string_view text);

// A readable plain-text rendition of an HTML document: markup, comments,
// scripts and styles dropped, character references decoded, white space
// collapsed as a browser would, block elements and <br> as line breaks.
std::string html_to_plain_text(std::string_view html);

}  // namespace halvrin::mail
