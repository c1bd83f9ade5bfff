/*
 * Keeps an intrusive list whose new nodes enter at the head, so popping the tail takes the oldest
 * first unless nodes were moved. The pop functions check the node or the list ends first, then
 * share one unlinking step that repairs neighbours, ends and count together. Nothing here locks,
 * so callers on several threads must serialize access.
 */
#include "vyn_doubly_linked_list.h"

#include "vyn_alloc.h"

namespace {

// An empty list also fails here, so both pops return null before touching an end. The check is
// constant time and walks no nodes.
bool consistent(const vyn_doubly_linked_list *list) {
    if (list->count == 0) return false;
    if (list->count == 1) return list->head == list->tail;
    return list->head != list->tail;
}

// Does no checking of its own. Clearing the links afterwards marks the node as detached.
void unlink(vyn_doubly_linked_list *list, vyn_doubly_linked_list_node *node) {
    if (node->prev != nullptr) {
        node->prev->next = node->next;
    } else {
        list->head = node->next;
    }
    if (node->next != nullptr) {
        node->next->prev = node->prev;
    } else {
        list->tail = node->prev;
    }
    node->prev = node->next = nullptr;
    list->count--;
}

}  // namespace

vyn_doubly_linked_list *vyn_doubly_linked_list_create(vyn_heap *heap) {
    auto *list = static_cast<vyn_doubly_linked_list *>(
        vyn_heap_zalloc(heap, sizeof(vyn_doubly_linked_list)));
    if (list != nullptr) list->heap = heap;
    return list;
}

void vyn_doubly_linked_list_release(vyn_doubly_linked_list *list) {
    if (list != nullptr) vyn_heap_free(list->heap, list);
}

// Overwrites both links unread, so the node must not be in a list already.
int vyn_doubly_linked_list_add(vyn_doubly_linked_list *list, vyn_doubly_linked_list_node *node) {
    node->prev = nullptr;
    node->next = list->head;
    if (list->head != nullptr) {
        list->head->prev = node;
    } else {
        list->tail = node;
    }
    list->head = node;
    list->count++;
    return 0;
}

vyn_doubly_linked_list_node *vyn_doubly_linked_list_pop_head(vyn_doubly_linked_list *list) {
    if (!consistent(list)) return nullptr;
    vyn_doubly_linked_list_node *node = list->head;
    unlink(list, node);
    return node;
}

vyn_doubly_linked_list_node *vyn_doubly_linked_list_pop_tail(vyn_doubly_linked_list *list) {
    if (!consistent(list)) return nullptr;
    vyn_doubly_linked_list_node *node = list->tail;
    unlink(list, node);
    return node;
}

int vyn_doubly_linked_list_pop(vyn_doubly_linked_list *list, vyn_doubly_linked_list_node *node) {
    if (list->count == 0) return 0;
    const bool only = list->count == 1;
    // Null links on both sides fit only a sole node: popping one node twice from a list of three
    // finds count 2 and gives -1.
    if (node->prev == nullptr && node->next == nullptr) {
        if (!only || list->head != node) return -1;
    } else if (node->prev == nullptr) {
        if (only || list->head != node) return -1;
    } else if (node->next == nullptr) {
        if (only || list->tail != node) return -1;
    }
    unlink(list, node);
    return 0;
}

int vyn_doubly_linked_list_move_head(vyn_doubly_linked_list *list,
                                     vyn_doubly_linked_list_node *node) {
    // A null prev means there is nothing to move past.
    if (node->prev == nullptr || list->count < 2) return 0;
    unlink(list, node);
    vyn_doubly_linked_list_add(list, node);
    return 0;
}
