// Children of new roots through the program's real cfxd, over a store whose
// class defaults name template objects (KidsConfiguration.h): after the commit
// another connection finds each child under its own ID along its path, with
// its template's values, and every template as it was; so does a connection
// to the service started again. A program of its own: it restarts its service.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "source/Common/IcfxEnum.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxStartupOptions.h"
#include "source/Servers/Out/Client/configuration/CcfxClientConfiguration.h"
#include "tests/source/Servers/Out/Client/configuration/ClientConfigurationOpen.h"
#include "tests/source/Servers/Out/Client/configuration/KidsConfiguration.h"
#include "tests/source/Servers/Out/Client/RunningService.h"

namespace outtest {
namespace {

using namespace kidstest;

[[maybe_unused]] const bool g_configured = [] {
  ServiceOptions options;
  options.fill = {CFX_KIDS_FILL, "@DIR@/kids.id"};
  options.dictionaries = {{CFX_KIDS_DICTIONARY, kDictionaryIdentifier}};
  RunningService::Configure(options);
  return true;
}();

// An object as a connection reads it: its number, the objects of its parts
// and the ID its main part names (nil for none).
struct Tree {
  cfxID id{};
  uint32_t number = 0;
  std::vector<Tree> parts;
  cfxID main{};
};

bool Same(const cfxID& a, const cfxID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool operator==(const Tree& a, const Tree& b) {
  return Same(a.id, b.id) && a.number == b.number && a.parts == b.parts && Same(a.main, b.main);
}

std::string Text(const cfxID& id) {
  char text[40];
  std::snprintf(text, sizeof text, "%08x..%02x%02x", static_cast<unsigned>(id.Data1), id.Data4[6], id.Data4[7]);
  return text;
}

std::ostream& operator<<(std::ostream& out, const Tree& t) {
  out << "{" << Text(t.id) << " #" << t.number << " [";
  for (const Tree& part : t.parts) out << part;
  return out << "] " << Text(t.main) << "}";
}

// The object's tree as `object` shows it; depth keeps a fault from looping.
Tree Read(IcfxObject* object, int depth = 4) {
  Tree t;
  EXPECT_EQ(object->GetID(&t.id), S_OK);
  EXPECT_EQ(object->GetU32(kNumber, &t.number), S_OK);
  IcfxObject* parts[8] = {};
  uint32_t count = 0;
  const HRESULT read = object->GetReferenceArray(kParts, 8, parts, &count);
  EXPECT_TRUE(SUCCEEDED(read)) << Text(t.id) << " " << std::hex << read;
  for (uint32_t i = 0; i < count && i < 8; ++i) {
    if (depth > 0) t.parts.push_back(Read(parts[i], depth - 1));
    parts[i]->Release();
  }
  IcfxObject* main = nullptr;
  EXPECT_TRUE(SUCCEEDED(object->GetReference(kMain, &main))) << Text(t.id);
  if (main != nullptr) {
    EXPECT_EQ(main->GetID(&t.main), S_OK);
    main->Release();
  }
  return t;
}

Tree ReadID(CcfxClientConfiguration* c, const cfxID& id) {
  IcfxObject* object = nullptr;
  const HRESULT found = c->GetObject(id, &object);
  EXPECT_EQ(found, S_OK) << Text(id);
  if (found != S_OK) return Tree{};
  Tree t = Read(object);
  object->Release();
  return t;
}

// The store's templates as the fill left them: T0, T1, T2, G, M.
std::vector<Tree> Templates() {
  const Tree g{kGrandTemplate.id, kGrandTemplate.number, {}, {}};
  return {Tree{kTemplates[0].id, kTemplates[0].number, {g}, {}}, Tree{kTemplates[1].id, kTemplates[1].number, {}, {}},
          Tree{kTemplates[2].id, kTemplates[2].number, {}, {}}, g,
          Tree{kMainTemplate.id, kMainTemplate.number, {}, {}}};
}

// The copy of a template tree under new identities, as `made` shows them.
void ExpectCopy(const Tree& made, const Tree& from, const std::string& path) {
  SCOPED_TRACE(path);
  EXPECT_FALSE(Same(made.id, from.id)) << "a child has an identity of its own";
  EXPECT_EQ(made.number, from.number) << "copied from its template";
  EXPECT_TRUE(Same(made.main, from.main));
  ASSERT_EQ(made.parts.size(), from.parts.size());
  for (size_t i = 0; i < made.parts.size(); ++i)
    ExpectCopy(made.parts[i], from.parts[i], path + "/" + std::to_string(i));
}

CcfxClientConfiguration* OpenOwn() {
  HRESULT opened = E_FAIL;
  CcfxClientConfiguration* made = OpenPrivate(&opened);
  EXPECT_EQ(opened, S_OK);
  return made;
}

cfxID Bystander() {
  cfxID id{};
  FILE* in = std::fopen(RunningService::Get().file("kids.id").c_str(), "rb");
  if (in == nullptr || std::fread(&id, sizeof id, 1, in) != 1) ADD_FAILURE() << "the fill's ID file";
  if (in != nullptr) std::fclose(in);
  return id;
}

TEST(ClientConfigurationChildren, EachChildIsACopyAlongItsPathAndNoTemplateChangesIdentity) {
  CFX_REQUIRE_RUNNING_SERVICE();
  RunningService& service = RunningService::Get();
  UseService(service);
  const std::vector<Tree> templates = Templates();
  const Tree bystander{Bystander(), kBystanderNumber, {}, {}};

  CcfxClientConfiguration* a = OpenOwn();
  ASSERT_NE(a, nullptr);
  // Two roots of the same templates, the first expanded by its reads, the
  // second by the completion pass of an enumeration; a root whose class names
  // no template; and one made without children.
  IcfxObject* roots[4] = {};
  ASSERT_EQ(a->CreateInstance(kRootClass, 1, &roots[0]), S_OK);
  ASSERT_EQ(a->CreateInstance(kRootClass, 1, &roots[1]), S_OK);
  ASSERT_EQ(a->CreateInstance(kPartClass, 1, &roots[2]), S_OK);
  ASSERT_EQ(a->CreateInstance(kRootClass, 0, &roots[3]), S_OK);
  const Tree readFirst = Read(roots[0]);
  IcfxEnumObject* all = nullptr;
  ASSERT_EQ(a->EnumObjects(static_cast<IcfxQuery*>(nullptr), &all), S_OK);
  all->Release();
  std::vector<Tree> made;
  for (IcfxObject* root : roots) made.push_back(Read(root));
  EXPECT_EQ(made[0], readFirst);
  for (int r = 0; r < 2; ++r) {
    ASSERT_EQ(made[r].parts.size(), 3u) << made[r];
    for (size_t i = 0; i < 3; ++i) ExpectCopy(made[r].parts[i], templates[i], "root " + std::to_string(r));
    EXPECT_FALSE(Same(made[r].main, kMainTemplate.id)) << "a single reference's default is copied, not shared";
    EXPECT_FALSE(Same(made[r].main, kCfxNilID)) << made[r];
    EXPECT_EQ(ReadID(a, made[r].main).number, kMainTemplate.number) << "copied from its template";
  }
  for (int r = 2; r < 4; ++r) {
    EXPECT_TRUE(made[r].parts.empty()) << "no child: " << made[r];
    EXPECT_TRUE(Same(made[r].main, kCfxNilID)) << made[r];
  }
  ASSERT_EQ(a->Commit(0, nullptr), S_OK);

  // Another connection, then one to the service started again, read the same.
  for (const bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "after the restart" : "another connection");
    CcfxClientConfiguration* b = OpenOwn();
    ASSERT_NE(b, nullptr);
    for (size_t r = 0; r < made.size(); ++r) {
      EXPECT_EQ(ReadID(b, made[r].id), made[r]) << "root " << r;
    }
    for (const Tree& t : templates) EXPECT_EQ(ReadID(b, t.id), t) << "a template as it was";
    EXPECT_EQ(ReadID(b, bystander.id), bystander);
    Primary(b)->Release();
    if (restarted) break;
    for (IcfxObject* root : roots) root->Release();
    Primary(a)->Release();
    ASSERT_TRUE(service.restart(false)) << service.whyNot();
    UseService(service);
  }
}

}  // namespace
}  // namespace outtest
