// A small test runner: every static method marked [Test("group")] of this assembly is a test of its group.
//   mono Quorvan.Tests.exe GROUP [name=value ...]
// runs the tests of GROUP in their order in the source, prints one line for each, and closes with
// "N passed, N failed" (", N skipped" when some were). Exit status 0 when none failed and at least one ran.
using System;
using System.Collections.Generic;
using System.Linq;
using System.Reflection;

namespace Quorvan.Tests
{
    [AttributeUsage(AttributeTargets.Method)]
    sealed class TestAttribute : Attribute
    {
        public string Group { get; private set; }
        public int Line { get; private set; }
        public TestAttribute(string group, [System.Runtime.CompilerServices.CallerLineNumber] int line = 0)
        {
            Group = group;
            Line = line;
        }
    }

    sealed class SkipException : Exception
    {
        public SkipException(string reason) : base(reason) {}
    }

    sealed class AssertionException : Exception
    {
        public AssertionException(string message) : base(message) {}
    }

    static class Options
    {
        internal static readonly Dictionary<string, string> Values = new Dictionary<string, string>();

        internal static string Get(string name)
        {
            string value;
            return Values.TryGetValue(name, out value) ? value : null;
        }

        internal static string Require(string name)
        {
            string value = Get(name);
            if (string.IsNullOrEmpty(value))
                throw new AssertionException("the test needs " + name + "=... on the command line");
            return value;
        }
    }

    static class Assert
    {
        internal static void True(bool condition, string what)
        {
            if (!condition)
                throw new AssertionException(what);
        }

        internal static void Equal<T>(T expected, T actual, string what)
        {
            if (!EqualityComparer<T>.Default.Equals(expected, actual))
                throw new AssertionException(string.Format("{0}: expected {1}, got {2}", what, Show(expected),
                                                           Show(actual)));
        }

        internal static void SetEqual(IEnumerable<string> expected, IEnumerable<string> actual, string what)
        {
            var missing = expected.Except(actual).OrderBy(s => s, StringComparer.Ordinal).ToList();
            var extra = actual.Except(expected).OrderBy(s => s, StringComparer.Ordinal).ToList();
            if (missing.Count > 0 || extra.Count > 0)
                throw new AssertionException(string.Format("{0}: missing [{1}], unexpected [{2}]", what,
                                                           string.Join(", ", missing), string.Join(", ", extra)));
        }

        internal static TException Throws<TException>(Action action, string what) where TException : Exception
        {
            try {
                action();
            } catch (TException e) {
                return e;
            } catch (Exception e) {
                throw new AssertionException(string.Format("{0}: expected {1}, got {2}: {3}", what,
                                                           typeof(TException).Name, e.GetType().Name, e.Message));
            }
            throw new AssertionException(string.Format("{0}: expected {1}, nothing was thrown", what,
                                                       typeof(TException).Name));
        }

        static string Show(object value)
        {
            if (value == null)
                return "null";
            if (value is string)
                return "\"" + value + "\"";
            return value.ToString();
        }
    }

    static class Runner
    {
        static int Main(string[] args)
        {
            if (args.Length < 1) {
                Console.Error.WriteLine("usage: Quorvan.Tests.exe GROUP [name=value ...]");
                return 2;
            }
            string group = args[0];
            foreach (string arg in args.Skip(1)) {
                int eq = arg.IndexOf('=');
                if (eq <= 0) {
                    Console.Error.WriteLine("not name=value: " + arg);
                    return 2;
                }
                Options.Values[arg.Substring(0, eq)] = arg.Substring(eq + 1);
            }
            var tests = Assembly.GetExecutingAssembly()
                            .GetTypes()
                            .SelectMany(t => t.GetMethods(BindingFlags.Static | BindingFlags.Public |
                                                          BindingFlags.NonPublic))
                            .Select(m => new { Method = m, Test = m.GetCustomAttribute<TestAttribute>() })
                            .Where(t => t.Test != null && t.Test.Group == group)
                            .OrderBy(t => t.Method.DeclaringType.Name, StringComparer.Ordinal)
                            .ThenBy(t => t.Test.Line)
                            .ToList();
            if (tests.Count == 0) {
                Console.Error.WriteLine("no test in group " + group);
                return 2;
            }
            int passed = 0, failed = 0, skipped = 0;
            foreach (var t in tests) {
                string name = group + "." + t.Method.DeclaringType.Name + "." + t.Method.Name;
                try {
                    t.Method.Invoke(null, null);
                    passed++;
                    Console.WriteLine("ok      " + name);
                } catch (TargetInvocationException e) when (e.InnerException is SkipException) {
                    skipped++;
                    Console.WriteLine("skipped " + name + ": " + e.InnerException.Message);
                } catch (TargetInvocationException e) {
                    failed++;
                    Exception inner = e.InnerException ?? e;
                    Console.WriteLine("FAILED  " + name + ": " +
                                      (inner is AssertionException ? inner.Message + "\n" + inner.StackTrace
                                                                   : inner.ToString()));
                }
            }
            Console.WriteLine(skipped > 0 ? string.Format("{0} passed, {1} failed, {2} skipped", passed, failed, skipped)
                                          : string.Format("{0} passed, {1} failed", passed, failed));
            return failed == 0 && passed > 0 ? 0 : 1;
        }
    }
}
