/* Uses a little of each part of the installed interface and says whether it
 * behaved. */
#include <kvo_diag.h>
#include <kvo_file.h>
#include <radix_tree.h>

#include <stdio.h>

static radix_tree g_tree;

int main(void)
{
	radix_tree_item a = {42};
	radix_tree_it it;
	radix_tree_init(&g_tree);
	int r = radix_tree_lookup(&g_tree, &a, 1, &it);
	KVO_CHECK(r == 0 && it.item == &a);
	KVO_CHECK(g_tree.tag_count[0] == 1);
	radix_tree_finit(&g_tree);
	KVO_CHECK(g_local_file_mgr_sync != NULL);
	printf("consumer ok\n");
	return 0;
}
