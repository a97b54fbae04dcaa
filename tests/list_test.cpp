/*
 * Checks the circular doubly linked list: insertion at tail and head, removal from anywhere or
 * from the head, and that an unlinked node points at itself.
 */
#include "httpd/list.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{
std::vector<ListHead*> Walk(ListHead& head)
{
    std::vector<ListHead*> items;
    // The head is a sentinel; the walk starts after it and stops on coming back to it.
    for (ListHead* l = head.next; l != &head; l = l->next)
    {
        EXPECT_EQ(l->next->prev, l);   // every link agrees with its neighbour
        items.push_back(l);
    }
    return items;
}
}

TEST(ListHead, AddsAtTailAndHeadAndRemovesAnywhere)
{
    ListHead head, a, b, c;
    EXPECT_TRUE(head.isEmpty());
    head.add(&a);
    head.add(&b);
    head.addHead(&c);
    EXPECT_EQ(Walk(head), (std::vector<ListHead*>{&c, &a, &b}));

    a.remove();
    EXPECT_EQ(Walk(head), (std::vector<ListHead*>{&c, &b}));
    EXPECT_EQ(a.next, &a);
    EXPECT_EQ(a.prev, &a);
    a.remove();   // unlinked already: nothing changes
    EXPECT_EQ(Walk(head), (std::vector<ListHead*>{&c, &b}));

    EXPECT_EQ(head.removeHead(), &c);
    EXPECT_EQ(head.removeHead(), &b);
    EXPECT_TRUE(head.isEmpty());
    EXPECT_TRUE(b.isEmpty());
}
