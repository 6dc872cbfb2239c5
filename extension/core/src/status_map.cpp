#include "tolvane/finder/status_map.hpp"

#include <algorithm>
#include <functional>

namespace tolvane::finder {
namespace {

// Thrown from the sort's comparison to abandon it when a stop is requested.
struct SortStopped {};

constexpr std::uint32_t kEmptySlot = 0;

}  // namespace

StatusMap::Builder::Builder(std::size_t budget)
    : budget_(std::min<std::size_t>(budget, std::numeric_limits<std::uint32_t>::max())) {}

std::size_t StatusMap::Builder::bytes() const {
  return storage_->paths.size() + storage_->items.size() * sizeof(Item) + storage_->identifier_text.size() +
         storage_->identifiers.size() * sizeof(Text) + slots_.size() * sizeof(Slot);
}

std::string_view StatusMap::Builder::identifier_at(std::uint32_t id) const {
  const Text& text = storage_->identifiers[id];
  return {storage_->identifier_text.data() + text.offset, text.length};
}

// The identifier's index, added when new while there are few. The table of slots is kept at
// most half full, so a look-up costs a hash and about one probe.
std::uint32_t StatusMap::Builder::intern(std::string_view identifier) {
  auto hash = static_cast<std::uint32_t>(std::hash<std::string_view>{}(identifier));
  if (!slots_.empty()) {
    std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.id == kEmptySlot) break;
      if (slot.hash == hash && identifier_at(slot.id - 1) == identifier) return slot.id - 1;
    }
  }
  if (storage_->identifiers.size() >= kMaxInterned) return kInline;
  auto id = static_cast<std::uint32_t>(storage_->identifiers.size());
  storage_->identifiers.push_back({static_cast<std::uint32_t>(storage_->identifier_text.size()),
                                   static_cast<std::uint32_t>(identifier.size())});
  storage_->identifier_text.append(identifier.data(), identifier.size());
  if (storage_->identifiers.size() * 2 > slots_.size()) {
    std::size_t size = std::max<std::size_t>(16, slots_.size() * 2);
    PlainBuffer<Slot> grown;
    grown.resize(size);
    std::fill(grown.begin(), grown.end(), Slot{kEmptySlot, 0});
    auto place = [&](Slot slot) {
      std::size_t i = slot.hash & (size - 1);
      while (grown[i].id != kEmptySlot) i = (i + 1) & (size - 1);
      grown[i] = slot;
    };
    for (const Slot& slot : slots_)
      if (slot.id != kEmptySlot) place(slot);
    place({id + 1, hash});
    slots_ = std::move(grown);
  } else {
    std::size_t mask = slots_.size() - 1;
    std::size_t i = hash & mask;
    while (slots_[i].id != kEmptySlot) i = (i + 1) & mask;
    slots_[i] = {id + 1, hash};
  }
  return id;
}

bool StatusMap::Builder::add(std::string_view path, std::string_view identifier) {
  // What the entry may take at most: its path, its item, and a new identifier with its slots.
  std::size_t most = path.size() + sizeof(Item) + identifier.size() + sizeof(Text) + 2 * sizeof(Slot);
  std::size_t used = bytes();
  // The table of slots doubles at once: its growth must fit too.
  if (storage_->identifiers.size() * 2 + 2 > slots_.size()) most += std::max<std::size_t>(16, slots_.size() * 2) * sizeof(Slot);
  if (used > budget_ || most > budget_ - used) return false;
  if (identifier.size() >= kInline) return false;
  std::uint32_t id = intern(identifier);
  Storage& s = *storage_;
  Item item{static_cast<std::uint32_t>(s.paths.size()), static_cast<std::uint32_t>(path.size()),
            id == kInline ? kInline | static_cast<std::uint32_t>(identifier.size()) : id};
  if (sorted_ && !s.items.empty()) {
    const Item& last = s.items[s.items.size() - 1];
    sorted_ = std::string_view(s.paths.data() + last.offset, last.length) < path;
  }
  s.paths.append(path.data(), path.size());
  if (id == kInline) s.paths.append(identifier.data(), identifier.size());
  s.items.push_back(item);
  return true;
}

std::optional<StatusMap> StatusMap::Builder::finish(std::stop_token stop) && {
  slots_ = PlainBuffer<Slot>();
  Storage& s = *storage_;
  if (!sorted_) {
    // The engine writes its keys sorted; anything else is sorted here in place, the last of
    // equal paths (the one further on in the text) winning as it does in a JSON object read
    // member by member.
    const char* text = s.paths.data();
    std::size_t compared = 0;
    auto less = [&](const Item& a, const Item& b) {
      if ((++compared & 0xffff) == 0 && stop.stop_requested()) throw SortStopped{};
      std::string_view ka(text + a.offset, a.length), kb(text + b.offset, b.length);
      int order = ka.compare(kb);
      return order != 0 ? order < 0 : a.offset < b.offset;
    };
    try {
      std::sort(s.items.begin(), s.items.end(), less);
    } catch (const SortStopped&) {
      return std::nullopt;
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < s.items.size(); ++i) {
      const Item& item = s.items[i];
      std::string_view key(text + item.offset, item.length);
      if (kept && std::string_view(text + s.items[kept - 1].offset, s.items[kept - 1].length) == key) s.items[kept - 1] = item;
      else s.items[kept++] = item;
    }
    s.items.resize(kept);
  }
  if (stop.stop_requested()) return std::nullopt;
  s.paths.shrink_to_fit();
  s.items.shrink_to_fit();
  s.identifier_text.shrink_to_fit();
  s.identifiers.shrink_to_fit();
  StatusMap map;
  map.data_ = std::move(storage_);
  storage_ = std::make_unique<Storage>();
  return map;
}

std::optional<std::string_view> StatusMap::find(std::string_view path) const {
  if (!data_) return std::nullopt;
  auto it = std::lower_bound(data_->items.begin(), data_->items.end(), path,
                             [this](const Item& item, std::string_view p) { return key(item) < p; });
  if (it == data_->items.end() || key(*it) != path) return std::nullopt;
  return identifier(*it);
}

std::size_t StatusMap::bytes() const {
  if (!data_) return 0;
  return data_->paths.size() + data_->items.size() * sizeof(Item) + data_->identifier_text.size() +
         data_->identifiers.size() * sizeof(Text);
}

}  // namespace tolvane::finder
