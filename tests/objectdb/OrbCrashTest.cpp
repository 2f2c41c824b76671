int placeholder_crash;
