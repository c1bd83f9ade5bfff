// vyn_doubly_linked_list: an intrusive list; the caller owns the nodes. Operations check the
// node's links against the list's head, tail and count and refuse what contradicts them.
#pragma once

#include <cstdint>

struct vyn_heap;

struct vyn_doubly_linked_list_node {
    vyn_doubly_linked_list_node *prev;
    vyn_doubly_linked_list_node *next;
    void *data;
};

struct vyn_doubly_linked_list {
    vyn_heap *heap;
    vyn_doubly_linked_list_node *head;
    vyn_doubly_linked_list_node *tail;
    uint32_t count;
};

vyn_doubly_linked_list *vyn_doubly_linked_list_create(vyn_heap *heap);
// Frees the list record, not the nodes.
void vyn_doubly_linked_list_release(vyn_doubly_linked_list *list);
// Links the node in as the new head. 0.
int vyn_doubly_linked_list_add(vyn_doubly_linked_list *list, vyn_doubly_linked_list_node *node);
// Unlinks the head or the tail; null when empty or when head, tail and count disagree.
vyn_doubly_linked_list_node *vyn_doubly_linked_list_pop_head(vyn_doubly_linked_list *list);
vyn_doubly_linked_list_node *vyn_doubly_linked_list_pop_tail(vyn_doubly_linked_list *list);
// Unlinks any node: 0 (also for an empty list, left alone), -1 when the node's links
// contradict the list (the list is then unchanged).
int vyn_doubly_linked_list_pop(vyn_doubly_linked_list *list, vyn_doubly_linked_list_node *node);
// Makes the node the head; nothing when it has no previous node or the list has fewer than two
// nodes. 0.
int vyn_doubly_linked_list_move_head(vyn_doubly_linked_list *list,
                                     vyn_doubly_linked_list_node *node);
inline void vyn_doubly_linked_list_node_set(vyn_doubly_linked_list_node *node, void *data) {
    node->data = data;
}
