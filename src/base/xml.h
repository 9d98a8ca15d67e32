// XML documents from peers (a camera's SOAP answers, discovery messages),
// parsed by libxml2, loaded on first use as libcurl is, into a small tree of
// our own. Parsing never reaches the network, never expands or loads
// entities, refuses any document type declaration, and refuses documents
// over kMaxDocument bytes before libxml2 sees them. Safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qv::xml {

// The most bytes of a document: a camera's answers are a few kilobytes.
inline constexpr std::size_t kMaxDocument = 1 << 20;

// One element: its namespace and local name, its attributes, the text
// directly inside it (text and CDATA joined) and its child elements.
struct Node {
  std::string Namespace;
  std::string Name;
  std::vector<std::pair<std::string, std::string>> Attributes;  // local name, value
  std::string Text;
  std::vector<Node> Children;

  // The first child element with this local name (any namespace), or nullptr.
  const Node* Child(std::string_view name) const;
  // Follows child elements by local names: Path({"Body", "Fault"}).
  const Node* Path(std::initializer_list<std::string_view> names) const;
  // Every child element with this local name.
  std::vector<const Node*> All(std::string_view name) const;
  // The attribute's value, empty when absent.
  std::string Attribute(std::string_view name) const;
  // Text with blanks at both ends taken off.
  std::string Trimmed() const;
};

// The root element of `text`, or why there is none ("cannot load libxml2:
// ..." when the library is missing).
Result<Node> Parse(std::string_view text);

}  // namespace qv::xml
