"""What the Python tests share: the real programs in temporary folders
(programs), the console conversation with a client (console), what the build
says the client is (build), scenario users (scenarios), a scripted peer
(peer), relay-level users and requests (relay_users) and misbehaving relay
stand-ins (stand_ins). CTest puts this folder on PYTHONPATH."""
