// The side table of places: every allow with its place and what it grants in
// source terms, and the places of the names it refers to.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "policy/places.h"
#include "policy/source.h"

namespace {

namespace policy = tavril::policy;

// Two modules: the second adds an allow to the first's class, one header
// table and one inline table, groups nested, ranges in both spellings.
const std::string kBase = R"(policy_id = 7
types = ["alice", "bob", "carol", "q0", "q1", "q2"]
[groups]
staff = ["alice", "bob"]
all_staff = ["staff"]
[class.print]
id = 1
permissions = ["enqueue", "purge", "admin"]
no_rule = ["admin"]
[[class.print.allow]]
senders = ["all_staff"]
permissions = ["enqueue"]
objects = ["q0..q1"]
[derive.alice]
tmp = "q2"
)";
const std::string kModule = R"(first_type_id = 6
types = ["dave"]
[class.print]
allow = [{senders = [6, "carol"], permissions = ["purge", "enqueue"], objects = [{from = 4, to = "q2"}, "q0"]}]
)";

policy::CompileResult two_modules() {
    return policy::compile_sources({{"base.toml", kBase}, {"mod/print.toml", kModule}});
}

std::string where(const policy::Places &p, const policy::SourcePlace &at) {
    return std::string(p.path(at)) + ":" + std::to_string(at.line) + ":" + std::to_string(at.column);
}

std::string ids(const std::vector<policy::IdRange> &set) {
    std::string out;
    for (const policy::IdRange &r : set)
        out += (out.empty() ? "" : ",") + std::to_string(r.low) + "-" + std::to_string(r.high);
    return out;
}

TEST(Places, AllowsKeepTheirPlaceAndWhatTheyGrant) {
    const policy::CompileResult r = two_modules();
    ASSERT_TRUE(r.policy) << r.errors;
    const policy::Places &p = r.places;
    ASSERT_EQ(p.files, (std::vector<std::string>{"base.toml", "mod/print.toml"}));
    ASSERT_EQ(p.allows.size(), 2u);

    const policy::AllowPlace &header = p.allows[0];
    EXPECT_EQ(where(p, header.at), "base.toml:10:1");
    EXPECT_EQ(header.class_name, "print");
    ASSERT_EQ(header.permissions.size(), 1u);
    EXPECT_EQ(header.permissions[0].name, "enqueue");
    EXPECT_EQ(where(p, header.permissions[0].at), "base.toml:12:16");
    ASSERT_EQ(header.senders.size(), 1u);
    EXPECT_EQ(header.senders[0].kind, policy::AllowItem::Kind::group);
    EXPECT_EQ(header.senders[0].text, "all_staff");
    EXPECT_EQ(ids(header.senders[0].ids), "0-1");
    ASSERT_EQ(header.objects.size(), 1u);
    EXPECT_EQ(header.objects[0].kind, policy::AllowItem::Kind::range);
    EXPECT_EQ(ids(header.object_ids), "3-4");

    const policy::AllowPlace &inline_table = p.allows[1];
    EXPECT_EQ(where(p, inline_table.at), "mod/print.toml:4:10");
    ASSERT_EQ(inline_table.senders.size(), 2u);
    EXPECT_EQ(inline_table.senders[0].kind, policy::AllowItem::Kind::id);
    EXPECT_EQ(inline_table.senders[0].text, "6");
    EXPECT_EQ(inline_table.senders[1].kind, policy::AllowItem::Kind::type);
    EXPECT_EQ(ids(inline_table.sender_ids), "2-2,6-6");
    ASSERT_EQ(inline_table.objects.size(), 2u);
    EXPECT_EQ(inline_table.objects[0].text, "4..q2");
    EXPECT_EQ(ids(inline_table.objects[0].ids), "4-5");
    EXPECT_EQ(ids(inline_table.object_ids), "3-5");
    EXPECT_EQ(where(p, inline_table.objects[1].at), "mod/print.toml:4:105");
    EXPECT_TRUE(inline_table.instances.empty());
}

TEST(Places, DeclarationsByWhatTheyName) {
    const policy::CompileResult r = two_modules();
    ASSERT_TRUE(r.policy);
    const policy::Places &p = r.places;
    EXPECT_EQ(where(p, p.types.at(0)), "base.toml:2:10");
    EXPECT_EQ(where(p, p.types.at(6)), "mod/print.toml:2:10");
    EXPECT_EQ(where(p, p.groups.find("all_staff")->second), "base.toml:5:1");
    EXPECT_EQ(where(p, p.classes.find("print")->second), "base.toml:6:8");
    EXPECT_EQ(where(p, p.permissions.find(std::pair<std::string, std::string>("print", "purge"))->second),
              "base.toml:8:27");
    EXPECT_EQ(where(p, p.derived.find(std::pair<uint32_t, std::string>(0, "tmp"))->second),
              "base.toml:15:1");
}

// Which allows grant a request, against the model's own answer for every
// request of the class.
TEST(Places, GrantingAllowsAgreeWithTheModel) {
    const policy::CompileResult r = two_modules();
    ASSERT_TRUE(r.policy);
    const policy::Policy &model = *r.policy;
    const policy::Class &cls = *model.find_class("print");
    for (const policy::Permission &perm : cls.permissions)
        for (uint32_t s = 0; s < model.types.size(); ++s)
            for (uint32_t o = 0; o < model.types.size(); ++o) {
                const auto slot = model.resolve("print", perm.name, model.policy_id);
                const bool granted = slot && model.grants(cls, *slot, s, o);
                const auto cited = r.places.granting("print", perm.name, s, o);
                EXPECT_EQ(granted, !cited.empty()) << perm.name << " " << s << " " << o;
            }
    EXPECT_EQ(r.places.granting("print", "enqueue", 2, 3), (std::vector<size_t>{1}));
    EXPECT_EQ(r.places.granting("print", "enqueue", 0, 3), (std::vector<size_t>{0}));
    EXPECT_TRUE(r.places.granting("print", "admin", 0, 3).empty());
}

}  // namespace
