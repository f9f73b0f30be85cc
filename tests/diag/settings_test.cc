// The library's settings parse strictly: anything but a well-formed value in
// range keeps the default.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "diag/settings.h"

namespace {

struct int_case {
	const char *value;  // null: unset
	int expected;
};

TEST(Settings, IntegerValuesOutsideTheExactFormKeepTheDefault)
{
	// The range is 0 to 7, so "-1" and "8" each miss it by one. The default 3 differs from the
	// accepted results 0, 7 and 5.
	const int_case cases[] = {
		{nullptr, 3}, {"0", 0}, {"7", 7}, {"-1", 3}, {"8", 3}, {"abc", 3}, {"", 3},
		{" 7", 3}, {"7 ", 3}, {"7x", 3}, {"99999999999999999999", 3}, {"+5", 5},
	};
	for (const int_case &c : cases) {
		// The environment outlives a row, so a null value has to remove the variable.
		if (c.value)
			setenv("KVO_TEST_SETTING", c.value, 1);
		else
			unsetenv("KVO_TEST_SETTING");
		EXPECT_EQ(kvo::setting_int("KVO_TEST_SETTING", 0, 7, 3), c.expected)
			<< (c.value ? c.value : "(unset)");
	}
	unsetenv("KVO_TEST_SETTING");
}

TEST(Settings, ChoiceAcceptsOnlyListedWords)
{
	const char *const choices[] = {"auto", "uring", "threads", nullptr};
	setenv("KVO_TEST_SETTING", "threads", 1);
	EXPECT_EQ(kvo::setting_choice("KVO_TEST_SETTING", choices, 0), 2);
	setenv("KVO_TEST_SETTING", "Threads", 1);
	EXPECT_EQ(kvo::setting_choice("KVO_TEST_SETTING", choices, 0), 0);
	unsetenv("KVO_TEST_SETTING");
	// The default is 1 here, so it cannot be mistaken for the 0 expected above.
	EXPECT_EQ(kvo::setting_choice("KVO_TEST_SETTING", choices, 1), 1);
}

}  // namespace
