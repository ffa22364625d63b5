/*
 * Parses the gtest flags, sets up the test network, then runs every test.
 */
#include <gtest/gtest.h>

#include "integration/provider/test_network.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ferrow::test::setUpTestNetwork();
    return RUN_ALL_TESTS();
}
