// The parse through libxml2's tree interface; the tree is copied into ours
// and libxml2's freed at once.
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include "base/libraries.h"
#include "base/xml.h"

namespace qv::xml {

namespace {

struct XmlApi {
  decltype(&xmlInitParser) initParser;
  decltype(&xmlReadMemory) readMemory;
  decltype(&xmlFreeDoc) freeDoc;
  decltype(&xmlDocGetRootElement) rootElement;
  decltype(&xmlGetLastError) lastError;
};

Result<const XmlApi*> Load() {
  auto lib = net::OpenLibrary("libxml2", net::XmlLibraryNames());
  if (!lib.ok()) return {nullptr, lib.error};
  void* l = lib.value;
  auto* api = new XmlApi{};  // kept for the life of the process
  const bool ok = net::Bind(l, "xmlInitParser", api->initParser) && net::Bind(l, "xmlReadMemory", api->readMemory) &&
                  net::Bind(l, "xmlFreeDoc", api->freeDoc) &&
                  net::Bind(l, "xmlDocGetRootElement", api->rootElement) &&
                  net::Bind(l, "xmlGetLastError", api->lastError);
  if (!ok) return {nullptr, Error::New("cannot load libxml2: a function is missing")};
  // Once, before any parse, as the library asks of threaded programs.
  api->initParser();
  return {api, Error()};
}

Result<const XmlApi*> Xml() {
  static const Result<const XmlApi*> loaded = Load();
  return loaded;
}

std::string Text(const xmlChar* s) { return s ? std::string(reinterpret_cast<const char*>(s)) : std::string(); }

Node Copy(const xmlNode* e) {
  Node n;
  n.Name = Text(e->name);
  if (e->ns) n.Namespace = Text(e->ns->href);
  for (const xmlAttr* a = e->properties; a; a = a->next) {
    std::string value;
    for (const xmlNode* c = a->children; c; c = c->next) {
      if (c->type == XML_TEXT_NODE) value += Text(c->content);
    }
    n.Attributes.emplace_back(Text(a->name), std::move(value));
  }
  for (const xmlNode* c = e->children; c; c = c->next) {
    if (c->type == XML_ELEMENT_NODE) {
      n.Children.push_back(Copy(c));
    } else if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
      n.Text += Text(c->content);
    }
  }
  return n;
}

}  // namespace

const Node* Node::Child(std::string_view name) const {
  for (const Node& c : Children) {
    if (c.Name == name) return &c;
  }
  return nullptr;
}

const Node* Node::Path(std::initializer_list<std::string_view> names) const {
  const Node* at = this;
  for (std::string_view n : names) {
    at = at->Child(n);
    if (!at) return nullptr;
  }
  return at;
}

std::vector<const Node*> Node::All(std::string_view name) const {
  std::vector<const Node*> out;
  for (const Node& c : Children) {
    if (c.Name == name) out.push_back(&c);
  }
  return out;
}

std::string Node::Attribute(std::string_view name) const {
  for (const auto& [k, v] : Attributes) {
    if (k == name) return v;
  }
  return "";
}

std::string Node::Trimmed() const {
  const auto b = Text.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return Text.substr(b, Text.find_last_not_of(" \t\r\n") - b + 1);
}

Result<Node> Parse(std::string_view text) {
  if (text.size() > kMaxDocument) {
    return {{}, Error::New("XML document is longer than " + std::to_string(kMaxDocument) + " bytes")};
  }
  auto loaded = Xml();
  if (!loaded.ok()) return {{}, loaded.error};
  const XmlApi* api = loaded.value;
  // No network, no entity substitution, no DTD loading, the library's
  // size limits in force (no XML_PARSE_HUGE), nothing written to stderr.
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  xmlDoc* doc = api->readMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, options);
  if (!doc) {
    const xmlError* e = api->lastError();
    std::string why = e && e->message ? e->message : "not well-formed";
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    return {{}, Error::New("XML: " + why)};
  }
  struct Free {
    const XmlApi* api;
    xmlDoc* doc;
    ~Free() { api->freeDoc(doc); }
  } free{api, doc};
  // Entities are only declared in a document type declaration: refusing
  // the declaration refuses every entity, internal or external.
  if (doc->intSubset || doc->extSubset) return {{}, Error::New("XML: document type declarations are refused")};
  const xmlNode* root = api->rootElement(doc);
  if (!root) return {{}, Error::New("XML: no root element")};
  return {Copy(root), Error()};
}

}  // namespace qv::xml
