// list.h: ListHead, the link of an intrusive circular doubly-linked list.
// The status server threads its sessions on one through Httpd::httpdList; used on the server
// thread only. A link owns nothing: the object that embeds it is managed by its own owner.
#ifndef QM_HTTPD_LIST_H
#define QM_HTTPD_LIST_H

class ListHead
{
public:
    ListHead() : prev(this), next(this) {}
    // A link points into its neighbours, so a copy would corrupt the list.
    ListHead(const ListHead&) = delete;
    ListHead& operator=(const ListHead&) = delete;

    bool isEmpty() const { return next == this; }

    // Inserts item just before this head: at the tail of the list.
    void add(ListHead* item) { insertBetween(item, prev, this); }
    // Inserts item just after this head: at the front of the list.
    void addHead(ListHead* item) { insertBetween(item, this, next); }

    // Unlinks this link; a link that belongs to no list points to itself and stays so.
    void remove()
    {
        prev->next = next;
        next->prev = prev;
        prev = this;
        next = this;
    }

    // Unlinks and returns the first item; callers check isEmpty() first.
    ListHead* removeHead()
    {
        ListHead* first = next;
        first->remove();
        return first;
    }

    ListHead* prev;
    ListHead* next;

private:
    static void insertBetween(ListHead* item, ListHead* before, ListHead* after)
    {
        item->prev = before;
        item->next = after;
        before->next = item;
        after->prev = item;
    }
};

#endif
