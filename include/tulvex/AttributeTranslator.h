#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace brenmoor::tulvex {

/// Maps integer key ids to key texts. It owns each text as an encoded String
/// value, so translate() can hand out the address of a value's head byte.
/// Install it through Options::Defaults.attributeTranslator; it must not change
/// while translations run.
class AttributeTranslator {
public:
  /// Names `id` by `key`. Throws Exception(InternalError) when `id` already
  /// names another text (addresses handed out earlier must stay valid);
  /// adding the same pair twice is allowed.
  void add(std::string_view key, uint64_t id);

  /// Head byte of the String value named by `id`, or null. Never throws.
  uint8_t const* translate(uint64_t id) const noexcept;

  /// The id that names `key`, or null when there is none.
  uint64_t const* idFor(std::string_view key) const;

  /// Number of ids known.
  std::size_t count() const noexcept { return _byId.size(); }

private:
  // Nodes of unordered_map never move, so the String bytes keep their address.
  std::unordered_map<uint64_t, std::string> _byId;
  std::unordered_map<std::string, uint64_t> _byKey;
};

} // namespace brenmoor::tulvex
