/*
 * Routes work on a field to a wrapped member, chosen at call time when the stored form depends on
 * the format. A delegate copies the wrapped member's description once, at construction, and later
 * keeps both list links in step. A format member takes the format from the stream or the database,
 * walks its chain of alternatives and calls the member it finds. The transient members decide what
 * a read does to a field that is not stored.
 */
#include "objectdb/schema/OrbDelegateMember.h"

#include <typeinfo>

#include "objectdb/file/OrbContainerStream.h"
#include "objectdb/OrbDatabase.h"
#include "objectdb/database/OrbFormat.h"
#include "objectdb/schema/OrbPersist.h"
#include "objectdb/schema/OrbSimpleMembers.h"

// The delegate must not be null: the initializer list already dereferences it. Wrapper and
// delegate share one offset, so a data pointer means the same to both.
COrbDelegateMember::COrbDelegateMember(COrbMember* delegate)
    : COrbComplexMember(delegate->getOffset(), delegate->getTag(), delegate->getName()),
      fDelegate(delegate),
      fComplex(delegate->getComplexMembers()) {
  setOwnership(delegate->ownsRelative());
  setValueRelative(delegate->valuesRelative());
  setUpdateRelative(delegate->updatesRelative());
  setRelativeDeeply(delegate->isRelativeDeeply());
  setRelativeClassID(delegate->getRelativeClassID());
  setReflectionTag(delegate->getReflectionTag());
  setRelativeTag(delegate->getRelativeTag());
  setNextValued(delegate->getNextValued());
}

COrbDelegateMember::~COrbDelegateMember() {
  // setNext gave the delegate the wrapper's own successor, so the link is cut before the delegate
  // is deleted.
  fDelegate->setNext(nullptr);
  delete fDelegate;
}

COrbComplexMember* COrbDelegateMember::getComplexMembers() const {
  // A delegate without complex members left fComplex null; the wrapper then answers null too,
  // although it is itself a COrbComplexMember.
  return fComplex != nullptr ? fComplex->getComplexMembers() : nullptr;
}

COrbMember* COrbDelegateMember::setNext(COrbMember* next) {
  COrbMember::setNext(next);
  fDelegate->setNext(next);
  return this;
}

COrbComplexMember* COrbDelegateMember::getComplex() {
  return fComplex != nullptr ? fComplex->getComplex() : nullptr;
}

void COrbDelegateMember::construct(const void* data, COrbPersistBase* object) {
  if (fComplex != nullptr) fComplex->construct(data, object);
}

// Format members.

namespace {

// One static object serves every unmatched format, so a caller must not delete it.
COrbVoidMember gNoOp(0, kOrbSystemTag, "NoOp");

const COrbFormat* DatabaseFormat(const COrbDatabase* database) {
  return database != nullptr ? database->getOutputFormat() : nullptr;
}

}  // namespace

COrbMember& COrbFormatMember::FNoOp = gNoOp;

COrbFormatMember::COrbFormatMember(COrbMember* delegate, uint32_t lowUser, uint32_t highUser,
                                   uint32_t lowEngine, uint32_t highEngine)
    : COrbDelegateMember(delegate),
      fMinEngine(lowEngine),
      fMaxEngine(highEngine),
      fMinUser(lowUser),
      fMaxUser(highUser) {}

// Each alternative deletes the next, so deleting the head frees the whole chain; the base
// destructor then frees each one's delegate.
COrbFormatMember::~COrbFormatMember() { delete fNextAlternative; }

// Bounds are inclusive and the first fit wins: with user ranges 0 to 3, then 3 to 9, over equal
// engine ranges, user format 3 gets the first member and 4 the second.
COrbMember* COrbFormatMember::getMember(uint32_t userFormat, uint32_t engineFormat) const {
  for (const COrbFormatMember* f = this; f != nullptr; f = f->fNextAlternative)
    if (userFormat >= f->fMinUser && userFormat <= f->fMaxUser && engineFormat >= f->fMinEngine &&
        engineFormat <= f->fMaxEngine)
      return f->getDelegate();
  return &FNoOp;
}

COrbMember* COrbFormatMember::getMemberByFormat(const COrbFormat* format) const {
  // With no format the user format counts as 0, so an alternative whose user range starts at 1 is
  // passed over.
  if (format == nullptr) return getMember(0, kOrbCurrentFormatVersion);
  return getMember(format->getUserFormat(), format->getVersion());
}

int32_t COrbFormatMember::getFileLength(const void* data, const COrbFormat* format) const {
  return getMemberByFormat(format)->getFileLength(data, format);
}

bool COrbFormatMember::commit(const void* data, COrbContainerStream* stream, bool force,
                              bool compact, bool third) {
  return getMemberByFormat(stream->getWriteFormat().get())
      ->commit(data, stream, force, compact, third);
}

void COrbFormatMember::readObject(void* data, COrbStream* stream, COrbPersistBase* object) {
  getMemberByFormat(stream->getReadFormat().get())->readObject(data, stream, object);
}

void COrbFormatMember::writeObject(const void* data, COrbStream* stream) {
  getMemberByFormat(stream->getWriteFormat().get())->writeObject(data, stream);
}

void COrbFormatMember::add(void* data, COrbDatabase* database, COrbPersistBase* object) {
  if (database != nullptr) getMemberByFormat(DatabaseFormat(database))->add(data, database, object);
}

void COrbFormatMember::remove(void* data, COrbPersistBase* object, COrbDatabase* database) {
  if (database != nullptr)
    getMemberByFormat(DatabaseFormat(database))->remove(data, object, database);
}

void COrbFormatMember::update(void* data, COrbParent* parent, const COrbPersistBase* source) {
  // Without a database there is no output format to choose by, so the update is skipped.
  COrbDatabase* database = parent != nullptr ? parent->getDatabase() : nullptr;
  if (database != nullptr)
    getMemberByFormat(DatabaseFormat(database))->update(data, parent, source);
}

bool COrbTransientMember::addPlainStep(COrbPlainLayout&, const COrbPlainLayout::Form& form) const {
  // Subclasses are refused because they may act on a read, as COrbTransientInitMember does, and a
  // layout without a step would lose that.
  if (typeid(*this) != typeid(COrbTransientMember)) return false;
  // The wrapped member's steps land in a throwaway layout; only its answer counts.
  COrbPlainLayout unused;
  return getDelegate()->addPlainStep(unused, form);
}

void COrbTransientInitMember::readObject(void* data, COrbStream*, COrbPersistBase* object) {
  resetValue(data, object);
}
