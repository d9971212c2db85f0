/*
 * Pins the exact str() text of the declaration nodes, along with OrderedMap's iteration order,
 * copying and lookup failure. The texts nest: a function prints its argument and result nodes, a
 * struct its fields and an enum its map of members, so a change to an inner form breaks the outer
 * expectations too.
 */
#include "executor/declnodes.hpp"

#include <gtest/gtest.h>

using namespace executor;

TEST(DeclNodes, DefaultsAndTextForms) {
    BaseNodeData ret("void", "void", "true");
    EXPECT_EQ(ret.location, "");
    EXPECT_EQ(ret.str(), "BaseNodeData(d_type='void', base_type=void, is_base=true, location=)");

    FuncNodeData f({BaseNodeData("int", "int", "true")}, ret, "void f(int)", "/usr/include/a.h:3");
    EXPECT_EQ(f.str(),
              "FuncNodeData(args='[BaseNodeData(d_type='int', base_type=int, is_base=true, location=)]', "
              "result=BaseNodeData(d_type='void', base_type=void, is_base=true, location=), dispalyname=void f(int), "
              "location=/usr/include/a.h:3)");

    FieldNodeData m("next", 64, 8, "struct node *", "node", "true", "/usr/include/a.h:5");
    EXPECT_EQ(m.d_type, "struct node *");
    // A field's text holds just its name, offset and size; the type, base flag and location given
    // above are stored but not printed.
    EXPECT_EQ(m.str(), "FieldNodeData(name='next', offset=64, size=8)");

    StructNodeData s({m, FieldNodeData("v", 0, 4, "int", "int", "true")}, 16, 8, "/usr/include/a.h:4");
    EXPECT_EQ(s.n_type, "struct");
    EXPECT_EQ(s.str(), "StructNodeData(fields='[FieldNodeData(name='next', offset=64, size=8), FieldNodeData(name='v', "
                       "offset=0, size=4)]', size=16, align=8, location=/usr/include/a.h:4, n_type=struct)");

    OrderedMap<MemNodeData> mems;
    mems.set("BIG", MemNodeData("unsigned long", static_cast<EnumValue>(18446744073709551615ULL), "a.h:9"));
    // One value type has to carry both ends: the largest unsigned 64-bit number must print as
    // itself, not as -1, while NEG below stays -3.
    mems.set("NEG", MemNodeData("int", -3));
    EnumNodeData e(mems, 8, "/usr/include/a.h:8");
    EXPECT_EQ(e.n_type, "enum");
    EXPECT_EQ(e.str(), "EnumNodeData(mems='{'BIG': MemNodeData(base_type='unsigned long', value=18446744073709551615, "
                       "location=a.h:9), 'NEG': MemNodeData(base_type='int', value=-3, location=)}', size=8, "
                       "location=/usr/include/a.h:8, n_type=enum)");
    EXPECT_EQ(EnumNodeData({}, 4, "x.h:1").str(), "EnumNodeData(mems='{}', size=4, location=x.h:1, n_type=enum)");
}

TEST(DeclNodes, OrderedMapKeepsFirstPlaceAndIndex) {
    OrderedMap<int> m;
    m.set("b", 1);
    m.set("a", 2);
    m.set("c", 3);
    m.set("b", 4);  // replaced in place
    // Erasing and setting again loses the old place: b, a, c becomes b, c and then b, c, a.
    m.erase("a");
    m.set("a", 5);  // back at the end
    std::string order;
    for (const auto& [k, v] : m) order += k + std::to_string(v);
    EXPECT_EQ(order, "b4c3a5");
    OrderedMap<int> copy = m;
    // The copy owns its entries, so this write must leave 3 in the source.
    copy.set("c", 9);
    EXPECT_EQ(m.at("c"), 3);
    EXPECT_EQ(copy.at("c"), 9);
    EXPECT_THROW(m.at("zz"), tool::KeyError);
}
