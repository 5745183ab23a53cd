#include <expat.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/text.h"
#include "mirror/sbom/internal.h"

namespace tarnwick::sbom {

namespace {

inline const base::Error ErrContentAfterBom = base::Error::New("unexpected content after bom element");

constexpr char kNSSep = '\x01';  // never legal in XML text, so never inside a namespace name
constexpr int kMaxXMLDepth = 10000;

struct xmlName {
  std::string_view space, local;
};
// expat hands over "namespace<kNSSep>local" or a bare local name. No
// namespace name can hold the separator, so the first one found is the
// only one: one forward pass, rather than measuring the name and then
// searching it back from its end, on every element and attribute.
xmlName splitName(const XML_Char* n) {
  const XML_Char* sep = std::strchr(n, kNSSep);
  if (!sep) return {{}, n};
  return {{n, static_cast<size_t>(sep - n)}, sep + 1};
}

const XML_Char* attr(const XML_Char** atts, std::string_view local) {
  for (; *atts; atts += 2) {
    if (splitName(atts[0]).local == local) return atts[1];
  }
  return nullptr;
}

// expat copies each piece it parses into a buffer of its own, as large as
// the piece. Through malloc that buffer is first touched 4 KiB at a time;
// large blocks are mapped here instead, in 2 MiB pages where the kernel
// offers them. Every block starts with a header saying how it was made.
namespace xmlmem {
struct alignas(16) header {
  size_t size;    // bytes asked for
  size_t mapped;  // bytes mapped, header included; 0 for a malloc block
};
constexpr size_t kMapFrom = 1 << 20;

void* allocate(size_t n) {
  if (n > SIZE_MAX - kMapFrom) return nullptr;
  header* h;
  if (n + sizeof(header) >= kMapFrom) {
    size_t bytes = mappingSize(n + sizeof(header));
    try {
      h = static_cast<header*>(mapPages(bytes));
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    h->mapped = bytes;
  } else {
    h = static_cast<header*>(std::malloc(n + sizeof(header)));
    if (!h) return nullptr;
    h->mapped = 0;
  }
  h->size = n;
  return h + 1;
}
void release(void* p) {
  if (!p) return;
  header* h = static_cast<header*>(p) - 1;
  if (h->mapped) unmapPages(h, h->mapped);
  else std::free(h);
}
void* reallocate(void* p, size_t n) {
  if (!p) return allocate(n);
  void* q = allocate(n);
  if (!q) return nullptr;
  std::memcpy(q, p, std::min(n, (static_cast<header*>(p) - 1)->size));
  release(p);
  return q;
}
const XML_Memory_Handling_Suite kSuite{allocate, reallocate, release};
}  // namespace xmlmem

// The hooks both the detector and the reader install. Declared entities are
// refused where they are declared, so none is ever expanded (not even in an
// attribute value, which expat would otherwise expand); a reference that
// expat cannot resolve, and any outside DTD, fail too. Nothing is ever read
// from disk or network.
struct xmlBase {
  XML_Parser p = nullptr;
  base::Error err;
  int depth = 0;

  explicit xmlBase() {
    p = XML_ParserCreate_MM("UTF-8", &xmlmem::kSuite, &kNSSep);
    XML_SetUserData(p, this);
    XML_SetEntityDeclHandler(p, [](void* u, const XML_Char* name, int, const XML_Char*, int, const XML_Char*,
                                   const XML_Char*, const XML_Char*, const XML_Char*) {
      static_cast<xmlBase*>(u)->stop(fmt::format("xml: entity declarations are not allowed (entity {})", base::Quote(name)));
    });
    XML_SetSkippedEntityHandler(p, [](void* u, const XML_Char* name, int) {
      static_cast<xmlBase*>(u)->stop(fmt::format("xml: undefined entity {}", base::Quote(name)));
    });
    XML_SetNotStandaloneHandler(p, [](void*) { return 0; });
    XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
    // A default handler keeps expat from expanding internal entities in
    // content; whatever reaches it unexpanded is an entity reference.
    XML_SetDefaultHandler(p, [](void* u, const XML_Char* s, int len) {
      auto* self = static_cast<xmlBase*>(u);
      if (len > 0 && s[0] == '&' && self->depth > 0) {
        self->stop(fmt::format("xml: entity {} is not allowed", base::Quote(std::string_view(s, static_cast<size_t>(len)))));
      }
    });
  }
  ~xmlBase() { XML_ParserFree(p); }
  xmlBase(const xmlBase&) = delete;
  xmlBase& operator=(const xmlBase&) = delete;

  void stop(std::string msg) {
    if (!err) err = base::Error::New(std::move(msg));
    XML_StopParser(p, XML_FALSE);
  }
  bool enter() {
    if (++depth > kMaxXMLDepth) {
      stop(fmt::format("xml: nesting deeper than {} levels", kMaxXMLDepth));
      return false;
    }
    return true;
  }

  // Feeds the document in pieces of `chunk` bytes until the end or a stop;
  // the first recorded or expat error wins. expat copies each piece into a
  // buffer of its own.
  base::Status run(std::string_view doc, size_t chunk) {
    size_t off = 0;
    do {
      size_t n = std::min(chunk, doc.size() - off);
      bool last = off + n == doc.size();
      if (XML_Parse(p, doc.data() + off, static_cast<int>(n), last) != XML_STATUS_OK) {
        if (err) return base::Fail(err);
        return base::Fail(expatError());
      }
      off += n;
    } while (off < doc.size());
    if (err) return base::Fail(err);
    return base::Ok();
  }
  base::Error expatError() const {
    return base::Error::New(fmt::format("xml: {} at line {}, column {}", XML_ErrorString(XML_GetErrorCode(p)),
                                        XML_GetCurrentLineNumber(p), XML_GetCurrentColumnNumber(p) + 1));
  }
};

// What each open element is, so children and text know where they go.
enum class el : uint8_t {
  skip, bom, metadata, metaNamed, components, component, compNamed, hashes, hash, licenses, license, refs, ref,
  properties, property, dependencies, dependency, dependencyChild, text
};

// Texts expat hands over live only as long as the call: what is kept is
// copied into the arena.
class cdxXMLReader : public xmlBase {
 public:
  cdxBuilder b;
  Arena& a;
  bool rootEnded = false;

  explicit cdxXMLReader(std::shared_ptr<Arena> arena) : a(*arena) {
    b.arena = std::move(arena);
    XML_SetElementHandler(
        p, [](void* u, const XML_Char* n, const XML_Char** a) { static_cast<cdxXMLReader*>(u)->start(n, a); },
        [](void* u, const XML_Char*) { static_cast<cdxXMLReader*>(u)->end(); });
    XML_SetCharacterDataHandler(p, [](void* u, const XML_Char* s, int len) {
      auto* self = static_cast<cdxXMLReader*>(u);
      if (!self->frames_.empty() && self->frames_.back() == el::text) self->text_.append(s, static_cast<size_t>(len));
    });
  }

 private:
  struct comp {
    int32_t index;  // into b.pkgs; -1 the metadata component, -2 one nested in it
    std::string_view purl, expression, licId, licName;
  };

  Package& cur() {
    int32_t i = comps_.back().index;
    if (i >= 0) return b.pkgs[static_cast<size_t>(i)];
    return i == -1 ? b.metaComponent : junk_;
  }

  void push(el e) { frames_.push_back(e); }
  // A component's lists are gathered in scratch lists shared by all
  // components (no list nests in another), then moved into the package at
  // their final size when the list element ends.
  template <class T>
  void openList(el e, std::vector<T>& scratch) {
    scratch.clear();
    push(e);
  }
  // Interned texts repeat across a document (licence ids, names of
  // suppliers); the others are copied as they are.
  void text(std::string_view* dst, bool intern = false) {
    intern_ = intern;
    frames_.push_back(el::text);
    dst_ = dst;
    text_.clear();
  }

  void start(const XML_Char* name, const XML_Char** atts) {
    if (err || !enter()) return;
    xmlName n = splitName(name);
    if (frames_.empty()) {
      if (depth != 1) return push(el::skip);
      if (n.local != "bom") return stop(fmt::format("xml: expected element <bom> but have <{}>", n.local));
      if (n.space.starts_with(kCycloneDXNamespacePrefix)) {
        b.specVersion = a.Copy(n.space.substr(kCycloneDXNamespacePrefix.size()));
      }
      if (const XML_Char* v = attr(atts, "version")) {
        std::string_view t = base::TrimSpace(v);
        int64_t x = 0;
        auto [e, ec] = std::from_chars(t.data(), t.data() + t.size(), x);
        if (!t.empty() && (ec != std::errc() || e != t.data() + t.size())) {
          return stop(fmt::format("xml: invalid integer {} in attribute version", base::Quote(v)));
        }
      }
      if (const XML_Char* v = attr(atts, "serialNumber")) b.serialNumber = a.Copy(v);
      return push(el::bom);
    }
    std::string_view l = n.local;
    switch (frames_.back()) {
      case el::bom:
        if (l == "metadata") {
          b.hasMetadata = true;
          return push(el::metadata);
        }
        if (l == "components") return push(el::components);
        if (l == "dependencies") return push(el::dependencies);
        break;
      case el::metadata:
        if (l == "timestamp") return text(&b.timestamp);
        if (l == "component") {
          b.hasMetaComponent = true;
          return openComponent(-1, atts);
        }
        if (l == "supplier" || l == "manufacture") {
          bool sup = l == "supplier";
          (sup ? b.supplierPresent : b.manufacturePresent) = true;
          named_ = sup ? &b.supplierName : &b.manufactureName;
          return push(el::metaNamed);
        }
        break;
      case el::metaNamed:
        if (l == "name") return text(named_);
        break;
      case el::components:
        if (l == "component") {
          int32_t parent = comps_.empty() ? -1 : comps_.back().index;
          if (!comps_.empty() && parent < 0) return openComponent(-2, atts);
          b.pkgs.emplace_back();
          b.parents.push_back(parent);
          return openComponent(static_cast<int32_t>(b.pkgs.size() - 1), atts);
        }
        break;
      case el::component: {
        Package& c = cur();
        if (l == "name") return text(&c.Name);
        if (l == "version") return text(&c.Version);
        if (l == "description") return text(&c.Description);
        if (l == "copyright") return text(&c.Copyright);
        if (l == "author") return text(&c.Originator);
        if (l == "purl") return text(&comps_.back().purl);
        if (l == "supplier") return push(el::compNamed);
        if (l == "hashes") return openList(el::hashes, checksums_);
        if (l == "licenses") return push(el::licenses);
        if (l == "externalReferences") return openList(el::refs, refs_);
        if (l == "properties") return openList(el::properties, props_);
        if (l == "components") return push(el::components);
        break;
      }
      case el::compNamed:
        if (l == "name") return text(&cur().Supplier, true);
        break;
      case el::hashes:
        if (l == "hash") {
          Checksum& h = checksums_.emplace_back();
          if (const XML_Char* v = attr(atts, "alg")) h.Algorithm = normalizeChecksumAlgorithm(a, v);
          return text(&h.Value);
        }
        break;
      case el::licenses:
        if (l == "license") {
          comps_.back().licId = comps_.back().licName = {};
          return push(el::license);
        }
        if (l == "expression") return text(&comps_.back().expression, true);
        break;
      case el::license:
        if (l == "id") return text(&comps_.back().licId, true);
        if (l == "name") return text(&comps_.back().licName, true);
        break;
      case el::refs:
        if (l == "reference") {
          ExternalRef& r = refs_.emplace_back();
          if (const XML_Char* v = attr(atts, "type")) r.Category = r.Type = a.Intern(v);
          return push(el::ref);
        }
        break;
      case el::ref:
        if (l == "url") return text(&refs_.back().Locator);
        break;
      case el::properties:
        if (l == "property") {
          Property& pr = props_.emplace_back();
          if (const XML_Char* v = attr(atts, "name")) pr.Name = a.Intern(v);
          return text(&pr.Value);
        }
        break;
      case el::dependencies:
        if (l == "dependency") {
          const XML_Char* v = attr(atts, "ref");
          depRef_ = v ? a.Copy(v) : std::string_view();
          return push(el::dependency);
        }
        break;
      case el::dependency:
        if (l == "dependency") {
          const XML_Char* v = attr(atts, "ref");
          b.deps.push_back(Relationship{depRef_, {}, v ? a.Copy(v) : std::string_view(), {}, "DEPENDS_ON"});
          return push(el::skip);  // deeper nesting says nothing more
        }
        break;
      default:
        break;
    }
    push(el::skip);
  }

  void openComponent(int32_t index, const XML_Char** atts) {
    comps_.push_back(comp{index, {}, {}, {}, {}});
    if (index == -2) junk_ = Package{};
    Package& c = cur();
    if (const XML_Char* v = attr(atts, "bom-ref")) c.ID = a.Copy(v);
    if (const XML_Char* v = attr(atts, "type")) c.Type = index >= 0 ? normalizePackageType(a, v) : a.Intern(v);
    push(el::component);
  }

  void end() {
    // A stopped parser still closes the empty element it stopped in.
    if (err) return;
    --depth;
    el e = frames_.back();
    frames_.pop_back();
    switch (e) {
      case el::text:
        *dst_ = intern_ ? a.Intern(text_) : a.Copy(text_);
        text_.clear();
        break;
      case el::license: {
        comp& c = comps_.back();
        std::string_view v = !c.licId.empty() ? c.licId : c.licName;
        if (!v.empty()) cur().LicenseConcluded = v;
        break;
      }
      case el::component: {
        comp c = std::move(comps_.back());
        if (c.index != -1 && !c.expression.empty()) cur().LicenseConcluded = c.expression;
        comps_.pop_back();
        if (c.index >= 0) finishCycloneDXComponent(a, b.pkgs[static_cast<size_t>(c.index)], c.purl);
        break;
      }
      case el::hashes: {
        Package& p = cur();
        p.Checksums = takeList(a, checksums_, p.Checksums);
        break;
      }
      case el::refs: {
        Package& p = cur();
        p.ExternalRefs = takeRefs(a, refs_, p.ExternalRefs);
        break;
      }
      case el::properties: {
        Package& p = cur();
        p.Properties = takeList(a, props_, p.Properties);
        break;
      }
      case el::bom:
        rootEnded = true;
        break;
      default:
        break;
    }
  }

  std::vector<el> frames_;
  std::vector<comp> comps_;
  std::vector<Checksum> checksums_;
  std::vector<ExternalRef> refs_;
  std::vector<Property> props_;
  std::string text_;
  std::string_view* dst_ = nullptr;
  bool intern_ = false;
  std::string_view* named_ = nullptr;
  std::string_view depRef_;
  Package junk_;
};

// Stops at the first element and tells whether it is a CycloneDX root.
class rootDetector : public xmlBase {
 public:
  bool found = false, isBom = false;
  rootDetector() {
    XML_SetStartElementHandler(p, [](void* u, const XML_Char* n, const XML_Char**) {
      auto* self = static_cast<rootDetector*>(u);
      xmlName x = splitName(n);
      self->found = true;
      self->isBom = x.local == "bom" && (x.space.empty() || (x.space.starts_with(kCycloneDXNamespacePrefix) &&
                                                             x.space.size() > kCycloneDXNamespacePrefix.size()));
      XML_StopParser(self->p, XML_FALSE);
    });
  }
};

}  // namespace

bool detectCycloneDXXML(std::string_view doc) {
  rootDetector d;
  // Small pieces: the detector stops at the first element, and a large
  // piece would be copied whole first.
  (void)d.run(doc, 64 << 10);
  return d.found && d.isBom && !d.err;
}

base::Result<SBOM> parseCycloneDXXML(std::string_view doc, const docOwner&) {
  // expat hands over texts from buffers of its own, so nothing is viewed in
  // place.
  cdxXMLReader r(newArena(doc.size(), nullptr));
  r.b.reserveFor(doc.size());
  // Large pieces: measured, expat reads a large document markedly faster
  // in 16 MiB pieces than in pieces of 1 MiB or less, and a single piece of
  // the whole document costs a copy as large.
  if (auto st = r.run(doc, 16 << 20); !st) {
    base::Error e = st.error();
    if (r.rootEnded && !r.err && XML_GetErrorCode(r.p) == XML_ERROR_JUNK_AFTER_DOC_ELEMENT) e = ErrContentAfterBom;
    return base::Fail(wrapErr("cyclonedx xml", e));
  }
  return normalizeCycloneDX(std::move(r.b));
}

}  // namespace tarnwick::sbom
