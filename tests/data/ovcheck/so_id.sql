PRAGMA foreign_keys=OFF;
BEGIN TRANSACTION;
CREATE TABLE so_id (so_id INTEGER NOT NULL PRIMARY KEY, pkg_name TEXT, so_name TEXT);
INSERT INTO so_id VALUES(1,'glibc','libc.so.6');
INSERT INTO so_id VALUES(2,'libdemo','libdemo.so.1');
CREATE INDEX so_id_name ON so_id (so_name);
COMMIT;
