// The item data of a session: "cache/data/items" read once, indexed by id and by name when a
// lookup first needs it.
#include <stdexcept>

#include "Lua/ScriptHost.h"
#include "Platform.h"
#include "ZeV/Util.h"

namespace quelvane {
namespace {

// A literal, which nothing destroys at the exit, while scripts may still run.
constexpr const char* itemFile = "cache/data/items";

// The value of the record's first pair with the key.
std::string fieldOf(const ItemRecord& record, const std::string& key) {
    if (std::optional<std::string> value = firstValue(record, key)) return *value;
    throw std::runtime_error(std::string("item data: a record of ") + itemFile + " has no " + printValue(key));
}

std::int64_t idOf(const ItemRecord& record) {
    const std::string& id = fieldOf(record, "id");
    const std::optional<std::int64_t> number = maybeRead<std::int64_t>(id);
    if (!number) throw std::runtime_error("item data: the item id " + printValue(id) + " is no whole number");
    return *number;
}

// Record positions by key; a later record replaces an earlier one of the same key.
template <class Key, class KeyOf>
std::map<Key, std::size_t> indexBy(const std::vector<ItemRecord>& records, KeyOf keyOf) {
    std::map<Key, std::size_t> index;
    for (std::size_t position = 0; position < records.size(); ++position) {
        index.insert_or_assign(keyOf(records[position]), position);
    }
    return index;
}

template <class Key>
std::optional<ItemRecord> recordAt(const std::vector<ItemRecord>& records, const std::map<Key, std::size_t>& index,
                                   const Key& key) {
    const auto found = index.find(key);
    if (found == index.end()) return std::nullopt;
    return records[found->second];
}

}  // namespace

ItemTable::ItemTable(std::string fileText)
    : records_([text = std::move(fileText)] {
          std::optional<std::vector<ItemRecord>> records = maybeRead<std::vector<ItemRecord>>(text);
          if (!records)
              throw std::runtime_error(std::string("item data: ") + itemFile + " does not read as a list of records");
          return std::move(*records);
      }),
      ids_([this] { return indexBy<std::int64_t>(records_.get(), idOf); }),
      names_([this] {
          return indexBy<std::string>(records_.get(), [](const ItemRecord& record) { return fieldOf(record, "name"); });
      }) {}

std::optional<ItemRecord> ItemTable::byId(std::int64_t id) const { return recordAt(records_.get(), ids_.get(), id); }

std::optional<ItemRecord> ItemTable::byName(const std::string& name) const {
    return recordAt(records_.get(), names_.get(), name);
}

std::shared_ptr<const ItemTable> loadItemData(const RefType& ref) {
    Cell<std::shared_ptr<const ItemTable>>& cell = *ref.sessionData.itemDataCell;
    if (std::shared_ptr<const ItemTable> table = cell.get()) return table;
    // Two scripts of one session may both get here; either table gives the same answers.
    auto table = std::make_shared<const ItemTable>(readWholeFile(itemFile));
    cell.set(table);
    return table;
}

}  // namespace quelvane
