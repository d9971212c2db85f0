PRAGMA foreign_keys=OFF;
BEGIN TRANSACTION;
CREATE TABLE so_diff (id INTEGER PRIMARY KEY, target_so_id INTEGER, function_name TEXT, src_function TEXT, target_function TEXT, change_type TEXT);
INSERT INTO so_diff VALUES(1,1,'puts','int puts(const char*)','int puts(const char*, int)','changed');
INSERT INTO so_diff VALUES(2,2,'demo_it''s','void demo()',NULL,'removed');
INSERT INTO so_diff VALUES(3,9,'printf','int printf(const char*, ...)',NULL,'removed');
COMMIT;
