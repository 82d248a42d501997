// filled by the pack library
