// Laborers and chores: order, re-queueing and selection.
#include <gtest/gtest.h>

#include <string>

#include "objectdb/commit/OrbLaborer.h"

namespace {

// Runs laborers over chores that append their name to gLog when performed and "~" with the name
// when destroyed, so one string shows both run order and deletion. Chores are built with their
// laborer, queued by addChore and run by doChores, or by the static DoChores across the ring of
// laborers. gLog is shared, so a test clears it before queueing chores that log.
std::string gLog;

// A chore that logs its name and answers from a script of results ('t' finished,
// 'f' unfinished, 'e' engine error); the last answer repeats.
class ScriptedChore : public COrbChore {
 public:
  ScriptedChore(COrbLaborer* laborer, char name, int32_t kind, std::string script)
      : COrbChore(laborer), fName(name), fKind(kind), fScript(std::move(script)) {}
  ~ScriptedChore() override { gLog += std::string("~") + fName; }
  int32_t getClassID() const override { return fKind; }
  bool perform(int32_t* budget) override {
    EXPECT_EQ(*budget, 10);
    gLog += fName;
    // The script "ft" answers f, then t on every later call. It needs at least one character, or
    // size() - 1 wraps around and no longer limits the index.
    char answer = fScript[std::min(fStep++, fScript.size() - 1)];
    if (answer == 'e') throw int32_t{-84};
    return answer == 't';
  }

 private:
  char fName;
  int32_t fKind;
  std::string fScript;
  size_t fStep = 0;
};


}  // namespace

TEST(OrbLaborer, ChoresRunInOrderAndUnfinishedOnesGoToTheBack) {
  struct Case {
    const char* name;
    const char* chores;  // name, kind code ('a' add -13, 'r' remove -21), script; ';' apart
    int32_t selector;
    // For "A a ft;B a t", A answers f and goes behind B, B finishes and is destroyed, then A
    // answers t and is destroyed: AB~BA~A.
    const char* log;
    bool leftQueued;
  } cases[] = {
      {"empty", "", 0, "", false},
      {"one unfinished runs once", "A a f", 0, "A", true},
      {"unfinished then finished", "A a f;B a t", 0, "AB~BA", true},
      {"engine error keeps the chore", "A a e;B a t", 0, "AB~BA", true},
      {"all finish in order", "A a t;B r t", 0, "A~AB~B", false},
      {"selector runs one kind only", "A r t;B a t;C r t", -13, "B~B", true},
      {"finished later", "A a ft;B a t", 0, "AB~BA~A", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gLog.clear();
    {
      COrbLaborer laborer;
      std::string spec = c.chores;
      size_t start = 0;
      while (start < spec.size()) {
        size_t end = spec.find(';', start);
        // The positions within an item are fixed: "A a ft" gives name A, kind code a and script
        // "ft". For the last item npos serves as the count and takes the rest.
        std::string item = spec.substr(start, end == std::string::npos ? end : end - start);
        int32_t kind = item[2] == 'a' ? -13 : -21;
        laborer.addChore(new ScriptedChore(&laborer, item[0], kind, item.substr(4)));
        if (end == std::string::npos) break;
        start = end + 1;
      }
      laborer.doChores(c.selector);
      // Compared while the laborer still lives, so nothing logged during its destruction can enter
      // the result.
      EXPECT_EQ(gLog, c.log);
      EXPECT_EQ(laborer.getFirstChore() != nullptr, c.leftQueued);
    }
  }
}

TEST(OrbLaborer, OtherExceptionsPassOnAndTheChoreStaysQueued) {
  class Throwing : public COrbChore {
   public:
    using COrbChore::COrbChore;
    bool perform(int32_t*) override { throw std::runtime_error("boom"); }
  };
  COrbLaborer laborer;
  auto* chore = new Throwing(&laborer);
  laborer.addChore(chore);
  // Unlike the int32_t a scripted 'e' throws, which doChores absorbs, this type must reach the
  // caller.
  EXPECT_THROW(laborer.doChores(0), std::runtime_error);
  EXPECT_EQ(laborer.getFirstChore(), chore);
  EXPECT_FALSE(chore->isBusy());
}

TEST(OrbLaborer, RingOfLaborers) {
  {
    COrbLaborer a;
    EXPECT_EQ(COrbLaborer::FLaborerList, &a);
    COrbLaborer* afterB = nullptr;
    {
      COrbLaborer b;
      // Read while b is still in the ring, as the check after the scope needs it.
      afterB = b.getNextLaborer();
      EXPECT_EQ(COrbLaborer::FLaborerList, &b);
      EXPECT_EQ(a.getNextLaborer(), &b);
      gLog.clear();
      a.addChore(new ScriptedChore(&a, 'A', -5, "t"));
      b.addChore(new ScriptedChore(&b, 'B', -5, "f"));
      COrbLaborer::DoChores(0);
      // The entry is b, so B runs first and stays unfinished; A then finishes and is destroyed.
      EXPECT_EQ(gLog, "BA~A");
    }
    // The entry moves on to the successor of the laborer that left.
    EXPECT_EQ(COrbLaborer::FLaborerList, afterB);
  }
  for (COrbLaborer* l = COrbLaborer::FLaborerList->getNextLaborer(); l != COrbLaborer::FLaborerList;
       l = l->getNextLaborer())
    ASSERT_NE(l, nullptr);  // still a closed ring
}
