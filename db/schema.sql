-- The three tables of a tally database. tallyd reads rows with SELECT * and maps the
-- columns by position, so each table keeps exactly these columns, in this order.
-- users.password holds a yescrypt, bcrypt or SHA-512-crypt hash string (tally-admin
-- writes yescrypt) or, for any other text, the password itself.
CREATE TABLE users (name TEXT, password TEXT, uid INTEGER, role TEXT);
CREATE TABLE activities (tid INTEGER PRIMARY KEY, name TEXT, points INTEGER);
CREATE TABLE history (uid INTEGER, taskid INTEGER, time TEXT, pointsGained INTEGER);
