/*
 * Drives a test database and an in-memory map through the same numbered transactions, so a test
 * can compare what is stored with what should be. StoreWriter::plan derives a transaction from the
 * seed, its number and the model before it; modelAfter applies such plans to the map alone, while
 * run rebuilds the model of the first n-1 and then carries out plan n on the database. ReadStore
 * turns the database back into a map for SameStore. Create must come before the first run, and
 * runs must follow in order from 1, because a plan names records that earlier ones left.
 */
#include "tests/objectdb/blob/OrbBlobFixtures.h"
#include "tests/objectdb/commit/OrbDurableStore.h"

#include <gtest/gtest.h>

#include <sstream>
#include <cstdio>
#include <cstdlib>

#include "objectdb/blob/OrbBlobMember.h"
#include "objectdb/index/OrbIterator.h"
#include "objectdb/index/OrbKey.h"
#include "objectdb/index/OrbNode.h"
#include "objectdb/index/OrbSelect.h"
#include "objectdb/index/OrbSetIterator.h"
#include "objectdb/index/OrbTypeMember.h"
#include "objectdb/schema/OrbClassIDs.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "objectdb/schema/OrbRecordMember.h"
#include "objectdb/schema/OrbRecyclable.h"

namespace orbtest {

namespace {

COrbRecordMember* RecMembers() {
  COrbMember* first = new TOrbTypeMember<POrbLongType>(OrbOffsetOf(Rec, serial), kSerialTag, "Serial");
  COrbMember* last = first;
  // Captures the tail by reference, so each call links behind the member added before it.
  auto append = [&last](COrbMember* member) {
    last->setNext(member);
    last = member;
  };
  append(new TOrbTypeMember<POrbLongType>(OrbOffsetOf(Rec, rank), kRankTag, "Rank"));
  append(new TOrbTypeMember<POrbLongType>(OrbOffsetOf(Rec, hash), kHashTag, "Hash"));
  append(new COrbBlobStringMember(OrbOffsetOf(Rec, text), OrbMakeTag(kOrbBlobStringDataType, 0x7478), "Text"));
  append(new COrbBlobMember(OrbOffsetOf(Rec, data), OrbMakeTag(kOrbBlobDataType, 0x6461), "Data"));
  return COrbPersistBase::CreateMetadata(COrbRecordMember::JoinMembers(first, nullptr), kRecClass);
}

// The class ID is a template argument, so each instantiation is a plain function whose address a
// metaclass can take.
template <int32_t ID>
void NewRec(COrbSwizzler& ref) {
  ref.assign(new Rec(ID));
}

// Rec::FMembers is defined further down and is still null when these two objects are constructed,
// so they take its address, not its value. SubRec uses the same list because it adds no fields.
COrbMetaSwizzler gRecMeta(new COrbMetaClass(kRecClass, kOrbPersistClassID, "Rec", &Rec::FMembers,
                                            &NewRec<kRecClass>, nullptr, false));
COrbMetaSwizzler gSubRecMeta(new COrbMetaClass(kSubRecClass, kRecClass, "SubRec", &Rec::FMembers,
                                               &NewRec<kSubRecClass>, nullptr, false));

COrbOrder OrderOn(uint32_t tag) {
  COrbOrder order;
  order.addTag(tag);
  return order;
}

// Follows the ID kept in the counter's Hash to the stored set. Null when there is no counter or no
// set of that ID.
TOrbSwizzler<COrbSet> Group(COrbDatabaseBase* db) {
  TOrbSwizzler<Rec> counter = FindSerial(db, 0);
  if (!counter) return {};
  COrbSwizzler found;
  COrbPersistBase::FindByID(found, db, kOrbSetClassID, counter->hash, false, 0);
  return TOrbSwizzler<COrbSet>(static_cast<COrbSet*>(found.getObject()));
}

}  // namespace

// Must find SubRec records too, since run looks up records of both classes here. The downcast is
// unchecked and relies on the selection being limited to kRecClass.
TOrbSwizzler<Rec> FindSerial(COrbDatabaseBase* db, int32_t serial) {
  TOrbSwizzler<COrbKey> key;
  COrbKeyBase::GetByClassID(key, OrbTypedKeyClassID(kOrbLongType), kSerialTag, &serial, 2);
  COrbSelect select(kRecClass, true, key, static_cast<const COrbOrder*>(nullptr));
  TOrbSwizzler<COrbPersistBase> found;
  db->findObject(found, select, 0);
  return TOrbSwizzler<Rec>(static_cast<Rec*>(found.getObject()));
}

COrbRecordMember* Rec::FMembers = RecMembers();

void RegisterStoreClasses() {
  static bool done = false;
  if (!done) {
    done = true;
    const uint32_t tree = uint32_t(OrbTypedIndexID(kOrbLongType));
    for (int32_t classID : {kRecClass, kSubRecClass}) {
      COrbMetaClassBase::AddIndex(classID, new COrbIndex(tree, kRecClass, 2, OrderOn(kSerialTag)), false);
      COrbMetaClassBase::AddIndex(classID, new COrbIndex(tree, kRecClass, 2, OrderOn(kRankTag)), false);
      // Same type ID as the trees, with the hashed bit added.
      COrbMetaClassBase::AddIndex(
          classID, new COrbIndex(tree | uint32_t(kOrbHashedIndexBit), kRecClass, 2, OrderOn(kHashTag)), false);
    }
  }
  // Outside the guard, so the sort runs on every call, not only the first.
  COrbMetaClassBase::SortMetaClasses();
}

TOrbSwizzler<COrbDatabaseBase> OpenStore(const std::string& path, bool allowNew, int32_t* code) {
  RegisterStoreClasses();
  TOrbSwizzler<COrbDatabaseBase> db(new COrbDatabaseBase);
  const int32_t result = db->open(COrbString(path.c_str()), kOrbPermReadWrite, allowNew);
  // Written on success too, where it is 0.
  if (code != nullptr) *code = result;
  if (result != 0) return {};
  db->setJournalling(true);
  return db;
}

std::vector<int32_t> StoreClasses() { return {kRecClass, kSubRecClass, kOrbSetClassID}; }

std::vector<unsigned char> StoreBytes(int32_t value) {
  // Lengths up to 9000 bytes: many blobs span more than one cache block.
  const size_t length = size_t(value % 9001);
  std::vector<unsigned char> bytes(length);
  // The i >> 8 term makes successive 256-byte stretches differ; without it the pattern would
  // repeat. For value 300, byte 0 is 52 and byte 256 is 53. The value must not be negative, or the
  // length would wrap to a huge size.
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>(i * 31 + uint32_t(value) * 7 + (i >> 8));
  return bytes;
}

std::string StoreText(int32_t value) {
  // Up to 600 characters: texts longer than a native string field hold.
  std::string text = "t" + std::to_string(value);
  // Pads or cuts: 5 gives "t5fff", 602 gives just "t", and 601 gives an empty text.
  text.resize(size_t(value % 601), char('a' + value % 26));
  return text;
}

StoreState ReadStore(COrbDatabaseBase* db) {
  StoreState state;
  TOrbSwizzler<COrbIteratorBase> walk;
  db->createIterator(walk, kRecClass, true, nullptr, nullptr, true, -1);
  TOrbSwizzler<COrbPersistBase> object;
  for (walk->currentObject(object); object; walk->nextObject(object)) {
    auto* rec = static_cast<Rec*>(object.getObject());
    RecState& entry = state[rec->serial];
    entry.classID = rec->getClassID();
    entry.rank = rec->rank;
    entry.hash = rec->hash;
    entry.text = std::string(rec->text.text());
    const auto* bytes = static_cast<const unsigned char*>(rec->data.getBlob());
    // A null blob leaves the vector empty, which equals the model's entry for zero bytes.
    if (bytes != nullptr) entry.data.assign(bytes, bytes + rec->data.getLength());
  }
  state[0].hash = 0;  // the group's ID, which the model does not know
  if (TOrbSwizzler<COrbSet> group = Group(db)) {
    TOrbSwizzler<COrbSetIterator> it(new COrbSetIterator(&group->set(), nullptr, true, -1, true));
    for (it->currentObject(object); object; it->nextObject(object)) {
      auto* rec = static_cast<Rec*>(object.getObject());
      auto found = state.find(rec->serial);
      // Model serials start at 0, so a negated ID matches none of them and SameStore lists the
      // entry as one that should not exist.
      if (found == state.end()) state[-rec->getID()].grouped = true;  // a member that is not stored
      else found->second.grouped = true;
    }
  }
  return state;
}

testing::AssertionResult SameStore(const StoreState& got, const StoreState& want) {
  if (got == want) return testing::AssertionSuccess();
  std::ostringstream out;
  int shown = 0;
  for (const auto& [serial, entry] : want) {
    auto found = got.find(serial);
    if (found == got.end()) out << "serial " << serial << " missing; ";
    else if (!(found->second == entry))
      out << "serial " << serial << " differs in" << (found->second.classID != entry.classID ? " class" : "")
          << (found->second.rank != entry.rank ? " rank" : "") << (found->second.hash != entry.hash ? " hash" : "")
          << (found->second.text != entry.text ? " text" : "") << (found->second.data != entry.data ? " data" : "")
          << (found->second.grouped != entry.grouped ? " group" : "") << "; ";
    else continue;
    // Equal entries skip this count through the continue above.
    if (++shown == 5) break;
  }
  // The count carries over: after five differences at most five extras are listed, after none up
  // to ten.
  for (const auto& [serial, entry] : got)
    if (want.count(serial) == 0 && shown++ < 10) out << "serial " << serial << " should not exist; ";
  return testing::AssertionFailure() << got.size() << " objects, expected " << want.size() << ": " << out.str();
}

// The group is added first because the counter has to store its ID. The counter keeps the default
// serial 0 and rank 0, so Committed then returns 0, as opposed to -1 for no counter.
void StoreWriter::Create(COrbDatabaseBase* db) {
  TOrbSwizzler<COrbSet> group(new COrbSet(kRecClass, 0, kOrbSystemTag));
  group->set().bind(group, kOrbSetTag, kRecClass);
  db->addObject(group, true, nullptr);
  TOrbSwizzler<Rec> counter(new Rec);
  counter->hash = group->getID();
  db->addObject(counter, true, nullptr);
  if (!db->commit(0, false)) OrbFailure(kOrbErrJournal, nullptr);
}

int32_t StoreWriter::Committed(COrbDatabaseBase* db) {
  TOrbSwizzler<Rec> counter = FindSerial(db, 0);
  return counter ? counter->rank : -1;
}

void StoreWriter::Apply(const Op& op, StoreState& model) {
  switch (op.kind) {
    case Op::kAdd: {
      RecState& entry = model[op.serial];
      entry.classID = op.classID;
      entry.rank = op.value;
      // Must stay the same formula as in run, or added records would differ in Hash.
      entry.hash = op.value * 7;
      entry.text = StoreText(op.value);
      entry.data = StoreBytes(op.value);
      break;
    }
    case Op::kRank: model[op.serial].rank = op.value; break;
    case Op::kHash: model[op.serial].hash = op.value; break;
    case Op::kText: model[op.serial].text = StoreText(op.value); break;
    case Op::kData: model[op.serial].data = StoreBytes(op.value); break;
    case Op::kRemove: model.erase(op.serial); break;
    case Op::kGroup: model[op.serial].grouped = op.value != 0; break;
  }
}

StoreWriter::Plan StoreWriter::plan(int32_t n, StoreState& model, int32_t& nextSerial) const {
  // Seed 17 and n = 4 give 134627. The generator is used with plain remainders, not library
  // distributions, whose results may vary between implementations.
  std::mt19937 rng(fSeed * 7919u + uint32_t(n));
  Plan plan;
  plan.compact = n % 5 == 0;
  plan.bulk = IsBulk(n);
  const int32_t count = plan.bulk ? 40 : int32_t(rng() % 12) + 1;
  for (int32_t i = 0; i < count; ++i) {
    // Rebuilt for each op, so adds and removals earlier in the same transaction count. Serial 0 is
    // left out to keep the counter from being changed or removed.
    std::vector<int32_t> serials;
    for (const auto& [serial, entry] : model)
      if (serial != 0) serials.push_back(serial);
    const uint32_t roll = rng() % 10;
    // Braces evaluate left to right, which fixes the order of the two draws. Reordering any draw
    // changes all the plans.
    Op op{Op::kAdd, 0, int32_t(rng() % 100000), rng() % 3 == 0 ? kSubRecClass : kRecClass};
    if (roll < 3 || serials.size() < 4) {
      op.serial = nextSerial++;
    } else {
      op.serial = serials[rng() % serials.size()];
      static constexpr Op::Kind kKinds[] = {Op::kRank, Op::kText, Op::kData, Op::kRemove, Op::kGroup, Op::kHash, Op::kData};
      // Rolls 3 to 9 map to indices 0 to 6: a roll of 6 removes, while 5 and 9 both change the
      // blob.
      op.kind = kKinds[roll - 3];
      // Replaces the random value with the opposite of the current membership, so the op always
      // changes something.
      if (op.kind == Op::kGroup) op.value = model[op.serial].grouped ? 0 : 1;
    }
    Apply(op, model);
    plan.ops.push_back(op);
  }
  // Not part of plan.ops; run makes the matching counter change itself.
  Apply(Op{Op::kRank, 0, n, 0}, model);
  return plan;
}

void StoreWriter::replay(int32_t n, StoreState& model, int32_t& nextSerial) const {
  model.clear();
  model[0];  // the counter
  nextSerial = 1;
  // The returned plans are dropped; only their effect on the model and nextSerial matters.
  for (int32_t k = 1; k <= n; ++k) plan(k, model, nextSerial);
}

StoreState StoreWriter::modelAfter(int32_t n) const {
  StoreState model;
  int32_t nextSerial = 1;
  replay(n, model, nextSerial);
  return model;
}

void StoreWriter::Recycle(COrbDatabaseBase* db) {
  const OrbDesperation saved = COrbRecyclable::GetDesperation();
  // The level is static, not tied to this database, so it is put back on both the normal and the
  // throwing path.
  COrbRecyclable::SetDesperation(OrbDesperation(int32_t(kOrbDesperationEager) + 1));
  int32_t amount = 1;
  try {
    db->recycle(amount);
  } catch (...) {
    COrbRecyclable::SetDesperation(saved);
    throw;
  }
  COrbRecyclable::SetDesperation(saved);
}

void StoreWriter::run(COrbDatabaseBase* db, int32_t n) const {
  StoreState model;
  int32_t nextSerial = 1;
  replay(n - 1, model, nextSerial);
  // Gives the same ops as modelAfter(n) applies, provided the database holds exactly the first n-1
  // transactions.
  const Plan p = plan(n, model, nextSerial);
  TOrbSwizzler<COrbSet> group = Group(db);
  const uint16_t mode = db->getMode();
  if (p.bulk) db->setMode(kOrbModeBulk);
  for (size_t i = 0; i < p.ops.size(); ++i) {
    const Op& op = p.ops[i];
    if (std::getenv("CFX_DEBUG")) std::fprintf(stderr, "op %d serial %d value %d class %x\n", int(op.kind), op.serial, op.value, op.classID);
    // Runs before ops 9, 19, 29 and 39 of the 40, counted from 0.
    if (p.bulk && i % 10 == 9) Recycle(db);
    if (op.kind == Op::kAdd) {
      TOrbSwizzler<Rec> rec(new Rec(op.classID));
      rec->serial = op.serial;
      rec->rank = op.value;
      rec->hash = op.value * 7;
      rec->text.setText(StoreText(op.value).c_str());
      SetBytes(rec->data, StoreBytes(op.value));
      db->addObject(rec, true, nullptr);
      continue;
    }
    // Looked up afresh for each op, as a small cache may have dropped the object since its last
    // use.
    TOrbSwizzler<Rec> rec = FindSerial(db, op.serial);
    if (!rec) OrbFailure(kOrbErrNotFound, "a record of the model is missing");
    switch (op.kind) {
      case Op::kRank: rec->setValue(kRankTag, kOrbLongType, &op.value); break;
      case Op::kHash: rec->setValue(kHashTag, kOrbLongType, &op.value); break;
      case Op::kText: {
        // The gate has to stay open during the change; the braces close it right after.
        COrbPersistGate gate(rec, kOrbWriteGate);
        rec->text.setText(StoreText(op.value).c_str());
        break;
      }
      case Op::kData: {
        COrbPersistGate gate(rec, kOrbWriteGate);
        SetBytes(rec->data, StoreBytes(op.value));
        break;
      }
      case Op::kRemove:
        // Leaves the group first, or the set would still name a record that is no longer stored.
        group->set().deleteFromSet(rec);
        db->removeObject(rec, true);
        break;
      case Op::kGroup:
        if (op.value != 0) group->set().addToSet(rec);
        else group->set().deleteFromSet(rec);
        break;
      case Op::kAdd: break;
    }
  }
  // The counter moves after all the ops, so its new Rank stands for the complete transaction.
  TOrbSwizzler<Rec> counter = FindSerial(db, 0);
  counter->setValue(kRankTag, kOrbLongType, &n);
  // The earlier mode returns before the hook and the final commit, so that commit does not run in
  // the bulk mode set above.
  db->setMode(mode);
  if (beforeCommit) beforeCommit();
  if (!db->commit(p.compact ? 1 : 0, false)) OrbFailure(kOrbErrJournal, "a commit left objects unwritten");
}

void SmallObjectCache() { COrbRecyclable::SetCacheSize(256 * 1024, 16 * 1024); }

}  // namespace orbtest
