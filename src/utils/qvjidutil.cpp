// Text form of chat addresses.
