/*
 * Name tables of the pretty-printers: sorted constant arrays of key and
 * text, searched by binary search. Internal to the library.
 *
 * Every table is checked at compile time with kiv_sorted(), so a lookup
 * can rely on strictly ascending keys.
 */
#ifndef KIV_LOOKUP_H
#define KIV_LOOKUP_H

#include <algorithm>
#include <cstdint>
#include <span>

template <typename Key>
struct kiv_name {
  Key key;
  const char *text;
};

using kiv_name8 = kiv_name<uint8_t>;
using kiv_name16 = kiv_name<uint16_t>;
using kiv_name32 = kiv_name<int32_t>;

/* True when the keys of the table are strictly ascending. */
template <typename Key>
constexpr bool kiv_sorted(std::span<const kiv_name<Key>> table) {
  for (size_t i = 1; i < table.size(); i++) {
    if (!(table[i - 1].key < table[i].key)) return false;
  }
  return true;
}

/* Entry of key in a sorted table, or null when the key is not listed. */
template <typename Key>
const kiv_name<Key> *kiv_find_entry(std::span<const kiv_name<Key>> table, Key key) {
  auto it = std::lower_bound(table.begin(), table.end(), key,
                             [](const kiv_name<Key> &e, Key k) { return e.key < k; });
  return (it != table.end() && it->key == key) ? &*it : nullptr;
}

/* Text of key in a sorted table, or null when the key is not listed. */
template <typename Key>
const char *kiv_find(std::span<const kiv_name<Key>> table, Key key) {
  const kiv_name<Key> *entry = kiv_find_entry(table, key);
  return entry ? entry->text : nullptr;
}

/* As kiv_find, with a fall-back text for keys that are not listed. */
template <typename Key>
const char *kiv_find_or(std::span<const kiv_name<Key>> table, Key key, const char *fallback) {
  const char *text = kiv_find(table, key);
  return text ? text : fallback;
}

/* Text at index in a dense table, or the fall-back past its end. */
inline const char *kiv_index_or(std::span<const char *const> table, size_t index,
                                const char *fallback) {
  return index < table.size() && table[index] ? table[index] : fallback;
}

#endif /* KIV_LOOKUP_H */
