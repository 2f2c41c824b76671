// Object I/O of the container stream: a persistent object's record lies at its mark;
// the stream positions itself there and lets the object move its own fields.
#include "objectdb/OrbContainerStream.h"
#include "objectdb/OrbIOState.h"
#include "objectdb/schema/OrbPersist.h"

void COrbContainerStream::readObject(COrbPersistBase* object, uint32_t tag) {
  COrbIOFocus focus(this, object->getMark(), kOrbIORead);
  focus.enter();
  object->readObject(this, tag);
}

void COrbContainerStream::writeObject(COrbPersistBase* object, uint32_t tag) {
  COrbIOFocus focus(this, object->getMark(), kOrbIOWrite);
  focus.enter();
  object->writeObject(this, tag);
}
